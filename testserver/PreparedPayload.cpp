/*
 * Fills the 4 MiB buffer once, using a randomly seeded generator, and moves any byte that is an
 * ASCII letter up by 128 into the 0x80 to 0xFF range.
 */
#include "testserver/PreparedPayload.h"

#include <cstdint>
#include <random>

namespace Avemo::TestServer {

PreparedPayload::PreparedPayload() : m_bytes(kSize)
{
    std::mt19937_64 generator(std::random_device{}());
    std::uniform_int_distribution<int> byte(0, 255);
    for (char& c : m_bytes) {
        int b = byte(generator);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            b += 128;  // keep the spread of values, lose the letters
        }
        c = static_cast<char>(static_cast<uint8_t>(b));
    }
}

} // namespace Avemo::TestServer
