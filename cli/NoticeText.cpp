#include "cli/NoticeText.h"

#include "cli/LogRecordText.h"
#include "suite/PrintableText.h"
#include "suite/Utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <vector>
#include <wchar.h>

namespace Avemo::CLI {

namespace {

const std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD
constexpr uint32_t kParagraphSeparator = 0x2029;

// The columns a terminal may draw the character across, never fewer than it
// does: glibc's width in a UTF-8 locale, where a character of no width (a
// combining mark, a joiner) still counts as one, since a terminal may give it
// a cell of its own, and one glibc does not know counts as two. U+FE0F makes
// the character before it an emoji that terminals draw two columns wide, so
// it counts as one more. Without a UTF-8 locale every character beyond ASCII
// counts as two.
size_t terminalColumns(uint32_t cp)
{
    if (cp < 0x80 || cp == 0xFE0F)
        return 1;
    // Made once and kept for the process, as the other process-wide objects.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr))
        return 2;
    const locale_t previous = uselocale(utf8);
    const int width = wcwidth(static_cast<wchar_t>(cp));
    uselocale(previous);
    return width == 2 || width < 0 ? 2 : 1;
}

size_t textColumns(std::string_view text)
{
    size_t columns = 0;
    for (size_t at = 0; at < text.size();) {
        const Utf8Sequence s = nextUtf8Sequence(text.substr(at));
        columns += terminalColumns(s.codePoint);
        at += s.length;
    }
    return columns;
}

// The message's lines, made printable, tabs expanded.
std::vector<std::string> messageLines(std::string_view message)
{
    std::vector<std::string> lines(1);
    size_t column = 0; // of the current line, for its tabs
    while (!message.empty()) {
        const Utf8Sequence s = nextUtf8Sequence(message);
        size_t length = s.length;
        std::string& line = lines.back();
        if (!s.valid) {
            line += kReplacement;
            column += textColumns(kReplacement);
        } else if (isLineBreak(s.codePoint)) {
            if (s.codePoint == '\r' && message.size() > 1 && message[1] == '\n')
                length = 2;
            if (s.codePoint == kParagraphSeparator)
                lines.emplace_back();
            lines.emplace_back();
            column = 0;
        } else if (s.codePoint == '\t') {
            const size_t blanks = 8 - column % 8;
            line.append(blanks, ' ');
            column += blanks;
        } else {
            const std::string_view shown =
                isControlOrFormatCharacter(s.codePoint) ? kReplacement : message.substr(0, length);
            line += shown;
            column += textColumns(shown);
        }
        message.remove_prefix(length);
    }
    return lines;
}

std::string_view withoutBlanksAt(std::string_view text, bool front)
{
    while (!text.empty() && (front ? text.front() : text.back()) == ' ')
        front ? text.remove_prefix(1) : text.remove_suffix(1);
    return text;
}

void appendLine(std::string& out, std::string_view line)
{
    line = withoutBlanksAt(line, false);
    if (!line.empty())
        out.append(kFurtherLineIndent).append(line);
    out += '\n';
}

// One line of the message as lines of at most width columns.
void appendWrapped(std::string& out, std::string_view line, size_t width)
{
    for (;;) {
        // The longest start of the line that fits, and the last blank after
        // something else at which the line may break: within that start, or
        // the very character that no longer fits.
        size_t fit = 0;
        size_t used = 0;
        size_t blank = std::string_view::npos;
        bool content = false;
        while (fit < line.size()) {
            const Utf8Sequence s = nextUtf8Sequence(line.substr(fit));
            if (s.codePoint == ' ' && content)
                blank = fit;
            content = content || s.codePoint != ' ';
            const size_t columns = terminalColumns(s.codePoint);
            if (used + columns > width && fit > 0)
                break;
            used += columns;
            fit += s.length;
        }
        if (fit == line.size()) {
            appendLine(out, line);
            return;
        }
        const size_t cut = blank != std::string_view::npos ? blank : fit;
        appendLine(out, line.substr(0, cut));
        line = withoutBlanksAt(line.substr(cut), true);
        if (line.empty())
            return;
    }
}

} // namespace

std::string noticeLines(std::string_view message, size_t columns)
{
    const size_t indent = std::strlen(kFurtherLineIndent);
    const size_t width = std::max<size_t>(columns > indent ? columns - indent : 0, 2);
    std::string out;
    for (const std::string& line : messageLines(message))
        appendWrapped(out, line, width);
    return out;
}

} // namespace Avemo::CLI
