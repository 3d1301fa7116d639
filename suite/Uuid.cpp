/*
 * Draws 16 random bytes, stamps them as version 4, and prints them as a hyphenated upper-case hex
 * text.
 */
#include "suite/Uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdio>

namespace Avemo {

std::string generateUuid()
{
    boost::uuids::random_generator generator; // the system's random source
    boost::uuids::uuid bytes = generator();
    // The high nibble of byte 6 becomes 4 (the version) and the top two bits of byte 8 become
    // binary 10 (the variant).
    bytes.data[6] = static_cast<uint8_t>((bytes.data[6] & 0x4F) | 0x40);
    bytes.data[8] = static_cast<uint8_t>((bytes.data[8] & 0xBF) | 0x80);
    char text[37];
    char* out = text;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *out++ = '-';
        // Each call writes two hex digits and a NUL, which the next call overwrites; the 37th byte
        // holds the last NUL.
        std::snprintf(out, 3, "%02X", bytes.data[i]);
        out += 2;
    }
    return std::string(text, 36);
}

} // namespace Avemo
