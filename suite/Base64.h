#pragma once
// Standard base64 (A-Z, a-z, 0-9, '+', '/', '=' padding, no line breaks).
// Encoding only: raw server replies are shown in error messages this way.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Avemo {

// Replaces the output with exactly the encoded text (not NUL-terminated).
void base64Encode(std::vector<uint8_t>& output, const uint8_t* input, size_t length);

} // namespace Avemo
