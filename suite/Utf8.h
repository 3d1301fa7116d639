#pragma once
// Well-formed UTF-8: texts from outside may hold any bytes, while JSON output
// must be UTF-8 throughout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Avemo {

struct Utf8Sequence {
    bool valid;    // a well-formed character
    size_t length; // its bytes; for an ill-formed one, the bytes that one U+FFFD replaces (at least 1)
    uint32_t codePoint; // the character's code point; 0 for an ill-formed one
};

// The character at the start of a non-empty text. An ill-formed part is as
// long as the longest start of a well-formed sequence it begins with, so a
// truncated character counts once and the byte that cut it short starts the
// next part (Unicode's "maximal subpart" practice, which Python's "replace"
// error handler follows too).
Utf8Sequence nextUtf8Sequence(std::string_view text);

// The text with every ill-formed part replaced by U+FFFD.
std::string validUtf8(std::string_view text);

} // namespace Avemo
