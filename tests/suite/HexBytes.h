/*
 * Parses two-character hex pairs into bytes, and writes bytes back as lowercase hex pairs, high
 * nibble first.
 */
#pragma once
// Hex text <-> bytes for the test vectors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TestBytes {

inline std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // A trailing odd character is skipped: "abc" gives the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::string toHex(const uint8_t* bytes, size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        // For 0xa5 the high nibble gives 'a' and the low nibble gives '5'.
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

inline std::string toHex(const std::vector<uint8_t>& bytes) { return toHex(bytes.data(), bytes.size()); }

} // namespace TestBytes
