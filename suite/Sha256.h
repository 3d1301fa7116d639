#pragma once
// SHA-256 message digest. The streaming form serves any split of a message;
// sha256Hex is what the rest of the program calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Avemo {

class Sha256 {
public:
    Sha256();
    void update(const void* bytes, size_t length);
    // Completes the message; the object must not be updated afterwards.
    std::array<uint8_t, 32> finish();

private:
    uint64_t m_bitCount;
    uint32_t m_state[8];
    uint8_t m_buffer[64];
};

// The digest as 64 lower-case hexadecimal characters, in digest byte order.
std::string sha256Hex(std::string_view bytes);

} // namespace Avemo
