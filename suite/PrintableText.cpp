#include "suite/PrintableText.h"

#include <cstdint>

namespace Avemo {

namespace {

const std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

struct Sequence {
    size_t length;   // bytes taken: the whole character, or the ill-formed prefix (at least 1)
    bool wellFormed;
    uint32_t codePoint;
};

// The UTF-8 sequence at the start of text. An ill-formed one takes its lead
// byte and the continuation bytes that were still valid, so that one
// replacement stands for each broken character.
Sequence sequenceAt(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {1, true, lead};
    int more = 0;
    uint32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        cp = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        cp = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return {1, false, 0};
    }
    for (int i = 1; i <= more; ++i) {
        if (static_cast<size_t>(i) >= text.size())
            return {static_cast<size_t>(i), false, 0};
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return {static_cast<size_t>(i), false, 0};
        cp = (cp << 6) | (next & 0x3F);
    }
    return {static_cast<size_t>(more) + 1, true, cp};
}

// The character s at the start of text. A carriage return counts as part of
// a line break only right before a line feed: alone, it sends the cursor
// back over what the line already shows.
bool isPrintable(std::string_view text, const Sequence& s, LineBreaks lineBreaks)
{
    if (!s.wellFormed)
        return false;
    const uint32_t cp = s.codePoint;
    if (cp == '\n' || cp == '\t')
        return lineBreaks == LineBreaks::Kept;
    if (cp == '\r')
        return lineBreaks == LineBreaks::Kept && text.size() > 1 && text[1] == '\n';
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        return false;
    // Embeddings, overrides and isolates: they reorder the rest of the line.
    return !(cp >= 0x202A && cp <= 0x202E) && !(cp >= 0x2066 && cp <= 0x2069);
}

// Where the first character that is not printable starts; the text's size when there is none.
size_t firstUnprintable(std::string_view text, LineBreaks lineBreaks)
{
    size_t at = 0;
    while (at < text.size()) {
        const Sequence s = sequenceAt(text.substr(at));
        if (!isPrintable(text.substr(at), s, lineBreaks))
            return at;
        at += s.length;
    }
    return at;
}

} // namespace

bool isPrintableText(std::string_view text, LineBreaks lineBreaks)
{
    return firstUnprintable(text, lineBreaks) == text.size();
}

std::string printableText(std::string_view text, LineBreaks lineBreaks)
{
    size_t at = firstUnprintable(text, lineBreaks);
    std::string shown(text.substr(0, at));
    while (at < text.size()) {
        const Sequence s = sequenceAt(text.substr(at));
        if (isPrintable(text.substr(at), s, lineBreaks))
            shown.append(text.substr(at, s.length));
        else
            shown.append(kReplacement);
        at += s.length;
    }
    return shown;
}

} // namespace Avemo
