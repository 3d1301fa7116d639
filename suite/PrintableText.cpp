#include "suite/PrintableText.h"

#include "suite/Utf8.h"

#include <optional>

namespace Avemo {

namespace {

const std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
const std::string_view kLineBreakMark = "\xE2\x86\xB5"; // U+21B5

// What stands in the shown text for the character s at the start of text;
// nothing when it is shown as it is. A carriage return counts as part of a
// line break only right before a line feed: alone, it sends the cursor back
// over what the line already shows.
std::optional<std::string_view> replacement(std::string_view text, const Utf8Sequence& s, LineBreaks lineBreaks)
{
    if (!s.valid)
        return kReplacement;
    const uint32_t cp = s.codePoint;
    if (lineBreaks == LineBreaks::Marked && isLineBreak(cp)) {
        if (cp == '\r' && text.size() > 1 && text[1] == '\n')
            return std::string_view(); // the line feed after it shows the one mark
        return kLineBreakMark;
    }
    if (cp == '\t' && lineBreaks != LineBreaks::Refused)
        return std::nullopt;
    if (cp == '\n' && lineBreaks == LineBreaks::Kept)
        return std::nullopt;
    if (cp == '\r' && lineBreaks == LineBreaks::Kept && text.size() > 1 && text[1] == '\n')
        return std::nullopt;
    if (isControlOrFormatCharacter(cp))
        return kReplacement;
    return std::nullopt;
}

// Where the first character that is not printable starts; the text's size when there is none.
size_t firstUnprintable(std::string_view text, LineBreaks lineBreaks)
{
    size_t at = 0;
    while (at < text.size()) {
        const Utf8Sequence s = nextUtf8Sequence(text.substr(at));
        if (replacement(text.substr(at), s, lineBreaks))
            return at;
        at += s.length;
    }
    return at;
}

// Characters that take no room and show nothing, or show as a blank: the
// separators and format characters, the fillers and joiners that render
// empty, and the variation selectors and tags.
bool isBlankOrInvisible(uint32_t cp)
{
    static constexpr struct {
        uint32_t first, last;
    } ranges[] = {
        {0x0020, 0x0020},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
        {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
        {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},
        {0x2028, 0x202F},   {0x205F, 0x206F},   {0x2800, 0x2800},   {0x3000, 0x3000},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const auto& r : ranges)
        if (cp >= r.first && cp <= r.last)
            return true;
    return false;
}

} // namespace

bool isLineBreak(uint32_t cp)
{
    return cp == '\n' || cp == '\r' || cp == '\v' || cp == '\f' || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

bool isInvisibleFormatCharacter(uint32_t cp)
{
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

bool isControlOrFormatCharacter(uint32_t cp)
{
    // The separators end a line for some readers and not for others.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || isInvisibleFormatCharacter(cp);
}

bool isPlainWebLink(std::string_view text)
{
    const auto startsWithNoCase = [&](std::string_view prefix) {
        if (text.size() < prefix.size())
            return false;
        for (size_t i = 0; i < prefix.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i])
                return false;
        }
        return true;
    };
    const size_t hostAt = startsWithNoCase("https://") ? 8 : startsWithNoCase("http://") ? 7 : 0;
    if (hostAt == 0 || hostAt == text.size() || std::string_view("/\\?#").find(text[hostAt]) != std::string_view::npos)
        return false;
    // The authority as the most lenient reader takes it: up to the path, the
    // query or the fragment. A user part ("r.example@evil.example" leads to
    // evil.example), a backslash (a path for browsers, part of the host for
    // others) or a percent escape (decoded into the host by some readers
    // only) makes the link read as another one than it leads to.
    const std::string_view authority = text.substr(hostAt, text.find_first_of("/?#", hostAt) - hostAt);
    if (authority.find_first_of("@\\%") != std::string_view::npos)
        return false;
    for (size_t at = 0; at < text.size();) {
        const Utf8Sequence s = nextUtf8Sequence(text.substr(at));
        if (replacement(text.substr(at), s, LineBreaks::Refused) || isBlankOrInvisible(s.codePoint))
            return false;
        at += s.length;
    }
    return true;
}

bool isPrintableText(std::string_view text, LineBreaks lineBreaks)
{
    return firstUnprintable(text, lineBreaks) == text.size();
}

std::string printableText(std::string_view text, LineBreaks lineBreaks)
{
    size_t at = firstUnprintable(text, lineBreaks);
    std::string shown(text.substr(0, at));
    while (at < text.size()) {
        const Utf8Sequence s = nextUtf8Sequence(text.substr(at));
        if (const auto instead = replacement(text.substr(at), s, lineBreaks))
            shown.append(*instead);
        else
            shown.append(text.substr(at, s.length));
        at += s.length;
    }
    return shown;
}

std::string printableExcerpt(std::string_view text, size_t maxCharacters, LineBreaks lineBreaks)
{
    std::string shown = printableText(text, lineBreaks);
    // The shown text is well-formed UTF-8: a character starts at every byte
    // that is no continuation byte.
    size_t characters = 0;
    for (size_t at = 0; at < shown.size(); ++at) {
        if ((static_cast<unsigned char>(shown[at]) & 0xC0) == 0x80)
            continue;
        if (characters++ == maxCharacters) {
            // A carriage return kept for the line feed after it would be
            // left alone by the cut: it goes too.
            shown.resize(at > 0 && shown[at - 1] == '\r' ? at - 1 : at);
            shown += "\xE2\x80\xA6"; // U+2026
            break;
        }
    }
    return shown;
}

std::string echoText(std::string_view text)
{
    return printableExcerpt(text, MaxEchoCharacters, LineBreaks::Marked);
}

std::string quotedExcerpt(std::string_view text, size_t maxCharacters)
{
    return "\"" + printableExcerpt(text, maxCharacters, LineBreaks::Marked) + "\"";
}

} // namespace Avemo
