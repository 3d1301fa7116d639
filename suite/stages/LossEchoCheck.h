#pragma once
// Which of the datagrams a sender issued an echo answers. Anyone can send
// datagrams to the client's port and write anything into them; an echo is
// taken only when it carries the sender's registration id and the very time
// one of its datagrams carried. That refuses another registration's echoes,
// made-up ones, times from before the stage or after now, and ties every
// kept echo to one datagram, so that a copy is never a second measurement.
//
// The datagrams' times never decrease with their numbers on a monotonic
// suite clock, so the look-up is a binary search over what was issued;
// nothing is allocated.
#include "suite/stages/PacketLossProtocol.h"

#include <cstdint>

namespace Avemo {

struct LossSendProgress;

// Sequence numbers [first, end): the datagrams that carried the echo's id and
// time (more than one only when several left within the same microsecond).
struct EchoedDatagrams {
    int32_t first = 0;
    int32_t end = 0;
    bool empty() const { return first >= end; }
};

// Empty for an echo of no datagram the sender issued.
EchoedDatagrams echoedDatagrams(const LossEcho& echo, const LossSendProgress& progress);

} // namespace Avemo
