// Feeds arbitrary bytes to the printable-text filter that stands between
// outside texts and the terminal. What it shows must be printable, shown
// again unchanged, and the text itself whenever that was printable already.
#include "suite/PrintableText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const Avemo::LineBreaks breaks : {Avemo::LineBreaks::Refused, Avemo::LineBreaks::Kept}) {
        const std::string shown = Avemo::printableText(text, breaks);
        if (!Avemo::isPrintableText(shown, breaks) || Avemo::printableText(shown, breaks) != shown)
            std::abort();
        if (Avemo::isPrintableText(text, breaks) != (shown == text))
            std::abort();
        if (Avemo::isPrintableText(text, breaks) && breaks == Avemo::LineBreaks::Refused &&
            !Avemo::isPrintableText(text, Avemo::LineBreaks::Kept))
            std::abort();
    }
    return 0;
}
