#include "suite/config/ScalingSettings.h"

#include <algorithm>

namespace Avemo {

uint8_t ScalingSettings::connectionCount(int64_t bandwidth, int64_t latency) const
{
    if (!isEnabled(latency))
        return 0;
    const double rate = static_cast<double>(scalingFactor) / (static_cast<double>(latency) / 1000000.0);
    if (rate <= 0)
        return maxConnections;
    const double count = static_cast<double>(bandwidth) / rate;
    // Compared as doubles: a huge bandwidth must cap, not wrap.
    if (!(count < maxConnections))
        return maxConnections;
    return count < 0 ? 0 : static_cast<uint8_t>(count);
}

} // namespace Avemo
