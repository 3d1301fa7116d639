#pragma once
// How long one stage may take before its end is overdue: what a waiter
// allows it before giving up on a stage that will never report.
#include "suite/config/Stage.h"

namespace Avemo {

// Microseconds. Connecting (several addresses), the greeting, the address
// request and, for a latency stage, every ping (and those made again after
// stops of the process) and every request of its HTTP fallback, each bounded
// by the network time-out; a transfer adds its
// duration and the second its end may be animated for. Doubled, with a margin.
long long stageWaitMicros(const Config::Stage& stage);

} // namespace Avemo
