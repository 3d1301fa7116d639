// Feeds arbitrary text to the parser of the test server's "PLOSS" replies:
// it reads what a server sends, so it must never crash, and it accepts only
// replies that say "PLOSS " and hand back counts it can represent; judged
// against what was sent, only counts that fit it are ever consistent.
#include "suite/stages/LossCountCheck.h"
#include "suite/stages/PacketLossProtocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const Outcome<Avemo::PacketLossCounts> parsed = Avemo::parsePlossReply(reply);
    if (parsed.ok) {
        if (reply.compare(0, 6, "PLOSS ") != 0 || parsed.error.isError())
            std::abort();
        // One number or three, never two: one blank or three before the
        // trailing white space.
        const size_t end = reply.find_last_not_of(" \t\n\v\f\r");
        const auto blanks = std::count(reply.begin(), reply.begin() + std::ptrdiff_t(end + 1), ' ');
        if (blanks != 1 && blanks != 3)
            std::abort();
        // Whatever the server claims, a figure comes only from counts that
        // fit what was sent.
        for (const int32_t issued : {0, 1, 500, 32767}) {
            const Avemo::CheckedLossCounts checked = Avemo::checkLossCounts(parsed.value, issued);
            if (checked.verdict != Avemo::CheckedLossCounts::Verdict::Consistent)
                continue;
            if (checked.received < 0 || checked.received > issued || checked.highestId >= issued ||
                (checked.highestId >= 0 && checked.received > checked.highestId + 1) || checked.duplicates < -1)
                std::abort();
        }
    } else {
        const Avemo::PacketLossCounts& counts = parsed.value;
        if (parsed.error.code() != 5 || counts.received != -1 || counts.duplicates != -1 || counts.highestId != -1)
            std::abort();
    }
    return 0;
}
