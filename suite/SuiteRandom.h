#pragma once
// Random draws of the stages (packet-loss ids, burst sizes and pauses) come
// from the suite's one generator, drawn under the suite's lock.
#include <cstdint>

namespace Avemo {

class Suite;

// A uniform integer in [min, max]; min when the range is empty (max < min).
int64_t suiteRandomInt(Suite& suite, int64_t min, int64_t max);

} // namespace Avemo
