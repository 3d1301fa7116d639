#pragma once
// Tells the listener that the engine clock went backwards between two
// updates of a throughput calculator. Measuring goes on with the new time.
#include <cstdint>
#include <string>

namespace Avemo {

struct InvalidTimestampNotice {
    int64_t previousTime = 0;
    int64_t newTime = 0;
    uint32_t clockKind = 0;
    std::string clockName; // the monotonic source's name for a monotonic clock, else empty
};

} // namespace Avemo
