/*
 * Decodes one UTF-8 character at a time and rebuilds a text with each ill-formed part replaced by
 * U+FFFD.
 */
#include "suite/Utf8.h"

namespace Avemo {

Utf8Sequence nextUtf8Sequence(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {true, 1, lead};
    size_t more;
    uint32_t codePoint;
    // Only the second byte's range depends on the lead; later continuation bytes are always
    // 0x80–0xBF.
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        codePoint = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        codePoint = lead & 0x0Fu;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        codePoint = lead & 0x07u;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return {false, 1, 0};
    }
    for (size_t i = 1; i <= more; ++i) {
        // An ill-formed part spans the lead and the continuation bytes accepted before the
        // failure: E2 82 41 gives length 2, and 41 starts the next part.
        if (i >= text.size() || byte(i) < (i == 1 ? low : 0x80) || byte(i) > (i == 1 ? high : 0xBF))
            return {false, i, 0};
        codePoint = (codePoint << 6) | (byte(i) & 0x3Fu);
    }
    return {true, more + 1, codePoint};
}

std::string validUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Sequence next = nextUtf8Sequence(text);
        if (next.valid)
            out.append(text.substr(0, next.length));
        else
            out.append("\xEF\xBF\xBD");
        text.remove_prefix(next.length);
    }
    return out;
}

} // namespace Avemo
