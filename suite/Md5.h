#pragma once
// MD5 message digest, streamed: init once, update any number of times with
// any split of the message, then final. Used for a check value, not for
// security.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Avemo {

struct Md5 {
    uint64_t bitCount;
    uint32_t state[4];
    uint8_t buffer[64];
};

void md5Init(Md5& context);
void md5Update(Md5& context, const void* bytes, size_t length);
// Pads the message, appends its bit length and writes the 16-byte digest.
// The context must be initialised again before it is reused.
void md5Final(Md5& context, uint8_t digest[16]);

// The digest of the whole message as 32 lower-case hex digits.
std::string md5Hex(std::string_view message);

} // namespace Avemo
