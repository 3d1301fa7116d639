#pragma once
// The test server's counts of one registration, from a "PLOSS" reply or a
// "RECV" echo, judged against what the client sent before they reach a
// throughput calculator.
//
// The server counts every copy it receives, so its received count includes
// the duplicates: received - duplicates datagrams are distinct, and the loss
// is computed from that count alone (here, once). The client knows that it
// handed out the sequence numbers 0 .. issued - 1 and nothing else, so counts
// contradict what was sent when
//   - more duplicates than datagrams received are claimed, or copies of no
//     datagram at all,
//   - more distinct datagrams arrived than were sent (without a duplicate
//     count, the received count itself is taken as distinct: a server that
//     counts copies but does not say how many cannot be told from one that
//     counts datagrams never sent),
//   - a sequence number at or beyond issued was seen, or
//   - more distinct datagrams arrived than numbers up to the highest one seen.
// A received count of 1,000 with 200 duplicates after 800 datagrams is
// sound; "PLOSS 30000 0 30000" after 1,500 is not. Such counts make the loss
// unknown for the rest of the measurement, with one warning: a server that
// said something impossible once is not believed afterwards, neither in its
// echoes nor in the report that a later stage asks for (the refusal travels
// with the LossSendProgress of those datagrams, not with one calculator).
#include "suite/stages/PacketLossProtocol.h"

#include <cstdint>

namespace Avemo {

class ThroughputCalculator;
struct LossSendProgress;

struct CheckedLossCounts {
    enum class Verdict {
        Unknown,     // no received count: nothing to say
        Consistent,  // the fields below hold
        Contradicts, // impossible for what was sent
    };
    Verdict verdict = Verdict::Unknown;
    int16_t received = -1;   // distinct datagrams
    int16_t duplicates = -1; // copies beyond the first; at most INT16_MAX
    int16_t highestId = -1;
};

// counts as the server gave them; issued as LossSendProgress has it, read
// after the counts arrived.
CheckedLossCounts checkLossCounts(const PacketLossCounts& counts, int32_t issued);

// Judges the counts and hands them to the calculator with the count sent so
// far: consistent counts as distinct received, duplicates and highest
// number; contradicting ones, and any counts of datagrams whose counts
// contradicted before, make the calculator's loss unknown for good, the
// first time with a warning. Nothing is allocated.
CheckedLossCounts applyLossCounts(ThroughputCalculator& calculator, const PacketLossCounts& counts,
                                  const LossSendProgress& progress);

} // namespace Avemo
