// Feeds arbitrary bytes to the printable-text filter that stands between
// outside texts and the terminal. What it shows must be printable, shown
// again unchanged, and the text itself whenever that was printable already.
// Quoted within a message of the program's own, it stays on one line.
// The same bytes as the argument of a log record may add no line to it.
#include "cli/LogRecordText.h"
#include "suite/PrintableText.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
        if (Avemo::isPrintableText(text, breaks) && breaks == Avemo::LineBreaks::Refused &&
            (!Avemo::isPrintableText(text, Avemo::LineBreaks::Kept) ||
             !Avemo::isPrintableText(text, Avemo::LineBreaks::Marked)))
            std::abort();
    }
    // A quoted excerpt is printable within a line (tabs kept), at most the characters
    // asked for between its quotes (and "..." when cut), and the whole text
    // when that was short and printable.
    const size_t most = size > 0 ? data[0] % 40 : 0;
    const std::string excerpt = Avemo::quotedExcerpt(text, most);
    if (!Avemo::isPrintableText(excerpt, Avemo::LineBreaks::Marked) || excerpt.size() < 2 || excerpt.front() != '"' ||
        excerpt.back() != '"')
        std::abort();
    const std::string shownAll = Avemo::printableText(text, Avemo::LineBreaks::Marked);
    const bool cut = excerpt.size() >= 5 && excerpt.compare(excerpt.size() - 4, 4, "...\"") == 0 &&
                     excerpt.size() - 5 < shownAll.size();
    const std::string inner = excerpt.substr(1, excerpt.size() - (cut ? 5 : 2));
    if (shownAll.compare(0, inner.size(), inner) != 0 || (!cut && inner != shownAll) ||
        inner.size() > 4 * most)
        std::abort();
    const std::string message = recordMessage("Limit reached:\n\n%s|%.*s|%d", text.c_str(), 3, text.c_str(), 7);
    if (std::count(message.begin(), message.end(), '\n') != 2 ||
        !Avemo::isPrintableText(message.substr(message.rfind('\n') + 1), Avemo::LineBreaks::Marked))
        std::abort();
    return 0;
}
