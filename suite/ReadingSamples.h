#pragma once
// The sample records that a throughput calculator keeps and a final reading
// carries with it.
#include <cstdint>

namespace Avemo {

// One point of the speed history, taken at fixed steps of progress.
struct ThroughputSample {
    int64_t elapsed = 0; // microseconds of measuring time
    int64_t time = 0;    // clock time of the sample
    int64_t bytes = 0;   // total at the sample
    int64_t speed = 0;   // bytes per second since the previous sample
};

// One connection's byte count at a moment, identified by its worker thread.
struct ConnectionSample {
    int64_t bytes = 0;
    int64_t elapsedMs = 0;
    uint32_t threadId = 0;
    int64_t bandwidth = 0;       // the reading's speed at the time, bytes per second
    uint8_t connectionCount = 0;
};

} // namespace Avemo
