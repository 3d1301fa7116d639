#include "suite/stages/LossCountCheck.h"

#include "suite/Logger.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/LossDatagramSender.h"

#include <algorithm>
#include <limits>

namespace Avemo {

CheckedLossCounts checkLossCounts(const PacketLossCounts& counts, int32_t issued)
{
    CheckedLossCounts checked;
    if (counts.received < 0)
        return checked;
    checked.verdict = CheckedLossCounts::Verdict::Contradicts;
    // Negative duplicate and highest counts are the protocol's "unknown".
    const int64_t duplicates = counts.duplicates >= 0 ? counts.duplicates : 0;
    if (duplicates > counts.received)
        return checked;
    const int64_t distinct = int64_t(counts.received) - duplicates;
    // Copies of nothing, or more distinct datagrams than were sent.
    if ((duplicates > 0 && distinct == 0) || distinct > issued)
        return checked;
    if (counts.highestId >= 0 && (counts.highestId >= issued || distinct > int64_t(counts.highestId) + 1))
        return checked;
    // Both below issued, which never passes the 16 bits of a reading.
    checked.verdict = CheckedLossCounts::Verdict::Consistent;
    checked.received = static_cast<int16_t>(distinct);
    checked.highestId = static_cast<int16_t>(std::max(counts.highestId, int32_t(-1)));
    checked.duplicates = counts.duplicates < 0 ? int16_t(-1)
                                               : static_cast<int16_t>(std::min<int32_t>(
                                                     counts.duplicates, std::numeric_limits<int16_t>::max()));
    return checked;
}

CheckedLossCounts applyLossCounts(ThroughputCalculator& calculator, const PacketLossCounts& counts,
                                  const LossSendProgress& progress)
{
    // Read after the counts arrived: every datagram they can include was
    // issued before.
    const int32_t issued = progress.issued.load();
    const auto sent = static_cast<int16_t>(std::min<int32_t>(progress.sent.load(), std::numeric_limits<int16_t>::max()));
    CheckedLossCounts checked = checkLossCounts(counts, issued);
    if (checked.verdict == CheckedLossCounts::Verdict::Contradicts) {
        if (!progress.countsRefused.exchange(true))
            AVEMO_LOG(LogWarning,
                      "Packet loss: the server counts %d received, %d duplicates and %d as the highest number, "
                      "but %d datagrams were sent; packet loss is unknown.",
                      int(counts.received), int(counts.duplicates), int(counts.highestId), int(issued));
    } else if (checked.verdict == CheckedLossCounts::Verdict::Consistent && progress.countsRefused.load()) {
        // Said of the same datagrams by a server already caught out (in an
        // echo, say, before the report asked): not believed either.
        checked = CheckedLossCounts();
        checked.verdict = CheckedLossCounts::Verdict::Contradicts;
    }
    if (checked.verdict == CheckedLossCounts::Verdict::Contradicts)
        calculator.refusePacketCounts();
    // Every time, with no counts but consistent ones: a stage measured in
    // packets moves on with these updates.
    calculator.updatePacketCounts(sent, checked.received, checked.duplicates, checked.highestId);
    return checked;
}

} // namespace Avemo
