// Feeds arbitrary server bytes to the comparison of a received line's start
// with "ERROR", in each mode (plain, a rotation key, AES under a fixed key),
// growing by reads of an arbitrary size as a download's first reads would,
// and checks it against decoding the bytes whole: once it answers, longer
// input never changes the answer; a match is a line whose whole decode
// starts with "ERROR", a difference one whose decode does not (or that a
// line feed ended first); it stays undecided only while too few bytes came.
//
// Input: byte 0 picks the mode (bit 0: AES, the rest: rotation key), byte 1
// the read size (1 to 16), the rest are the bytes received.
#include "suite/AESEncryptor.h"
#include "suite/CommandEncryptor.h"
#include "suite/posix/ThreadFactory.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using Avemo::CommandEncryptor;
    using LineStart = CommandEncryptor::LineStart;
    if (size < 2)
        return 0;
    static const auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    static const auto cipher = boost::make_shared<Avemo::AESEncryptor>();
    const bool aes = data[0] & 1;
    const uint8_t rotation = uint8_t((data[0] >> 1) % 26);
    const size_t step = data[1] % 16 + 1;
    const uint8_t* bytes = data + 2;
    const size_t length = size - 2;

    CommandEncryptor encryptor(cipher, threads, 1);
    encryptor.setMode(aes, rotation);
    // The key the zero IV gives: the key table itself.
    encryptor.deriveCommandKey(std::vector<uint8_t>(CommandEncryptor::kIvLength, 0));

    LineStart settled = LineStart::Undecided;
    size_t settledAt = 0;
    for (size_t n = std::min(step, length); n > 0; n = std::min(n + step, length)) {
        const LineStart got = encryptor.compareLineStart(bytes, n, "ERROR");
        if (settled != LineStart::Undecided && got != settled)
            std::abort();
        if (settled == LineStart::Undecided && got != LineStart::Undecided) {
            settled = got;
            settledAt = n;
        }
        if (n == length)
            break;
    }
    if (settled == LineStart::Undecided) {
        // Too short to tell: never five letters, never a line feed in them.
        if (!aes && (length >= 5 || std::find(bytes, bytes + length, '\n') != bytes + length))
            std::abort();
        return 0;
    }
    const std::string decoded = encryptor.decryptCommand(bytes, settledAt, true);
    const bool startsWithError = decoded.rfind("ERROR", 0) == 0;
    const bool lineFeed = std::find(bytes, bytes + settledAt, '\n') != bytes + settledAt;
    if (settled == LineStart::Matches && !startsWithError)
        std::abort();
    if (settled == LineStart::Differs && startsWithError && !lineFeed)
        std::abort();
    return 0;
}
