// Feeds arbitrary text to the parser of the test server's "PLOSS" replies:
// it reads what a server sends, so it must never crash, and it accepts only
// replies that say "PLOSS " and hand back counts it can represent.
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
    } else {
        const Avemo::PacketLossCounts& counts = parsed.value;
        if (parsed.error.code() != 5 || counts.received != -1 || counts.duplicates != -1 || counts.highestId != -1)
            std::abort();
    }
    return 0;
}
