// Feeds arbitrary bytes to the printable-text filter that stands between
// outside texts and the terminal. What it shows must be printable, shown
// again unchanged, and the text itself whenever that was printable already;
// an excerpt of it is its start, cut at a character, an ellipsis marking the cut.
// Quoted within a message of the program's own, it stays on one line.
// The same bytes as the argument of a log record may add no line to it, and
// as a consent notice give only indented, printable lines.
#include "cli/LogRecordText.h"
#include "cli/NoticeText.h"
#include "suite/PrintableText.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

std::string recordMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::optional<std::string> message = Avemo::CLI::formatRecordMessage(format, args);
    va_end(args);
    if (!message)
        std::abort();
    return *message;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const Avemo::LineBreaks breaks :
         {Avemo::LineBreaks::Refused, Avemo::LineBreaks::Kept, Avemo::LineBreaks::Marked}) {
        const std::string shown = Avemo::printableText(text, breaks);
        if (!Avemo::isPrintableText(shown, breaks) || Avemo::printableText(shown, breaks) != shown)
            std::abort();
        if (Avemo::isPrintableText(text, breaks) != (shown == text))
            std::abort();
        // An excerpt is what is shown when that has at most so many
        // characters; otherwise at most its first so many, whole, and an
        // ellipsis, and printable in the same way.
        const size_t length = size % 17;
        const std::string excerpt = Avemo::printableExcerpt(text, length, breaks);
        const auto characters = [](const std::string& s) {
            return static_cast<size_t>(
                std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        };
        const std::string ellipsis = "\xE2\x80\xA6";
        if (!Avemo::isPrintableText(excerpt, breaks))
            std::abort();
        if (characters(shown) <= length ? excerpt != shown
                                        : excerpt.size() < ellipsis.size() ||
                                              excerpt.compare(excerpt.size() - ellipsis.size(), std::string::npos, ellipsis) != 0 ||
                                              shown.compare(0, excerpt.size() - ellipsis.size(),
                                                            excerpt, 0, excerpt.size() - ellipsis.size()) != 0 ||
                                              characters(excerpt) > length + 1)
            std::abort();
        if (Avemo::isPrintableText(text, breaks) && breaks == Avemo::LineBreaks::Refused &&
            (!Avemo::isPrintableText(text, Avemo::LineBreaks::Kept) ||
             !Avemo::isPrintableText(text, Avemo::LineBreaks::Marked)))
            std::abort();
    }
    // A quoted excerpt is the excerpt with line breaks marked, in quotes:
    // printable within one line.
    const size_t most = size > 0 ? data[0] % 40 : 0;
    const std::string excerpt = Avemo::quotedExcerpt(text, most);
    if (!Avemo::isPrintableText(excerpt, Avemo::LineBreaks::Marked) || excerpt.size() < 2 || excerpt.front() != '"' ||
        excerpt.back() != '"')
        std::abort();
    const std::string message = recordMessage("Limit reached:\n\n%s|%.*s|%d", text.c_str(), 3, text.c_str(), 7);
    if (std::count(message.begin(), message.end(), '\n') != 2 ||
        !Avemo::isPrintableText(message.substr(message.rfind('\n') + 1), Avemo::LineBreaks::Marked))
        std::abort();
    const std::string notice = Avemo::CLI::noticeLines(text, 78);
    if (notice.empty() || notice.back() != '\n')
        std::abort();
    std::istringstream lines(notice);
    for (std::string line; std::getline(lines, line);) {
        // Empty, or the indent and then something to see.
        if (!line.empty() && (line.rfind(Avemo::CLI::kFurtherLineIndent, 0) != 0 || line.back() == ' ' ||
                              !Avemo::isPrintableText(line)))
            std::abort();
    }
    return 0;
}
