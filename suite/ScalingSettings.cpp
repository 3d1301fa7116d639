#include "suite/ScalingSettings.h"

namespace Avemo {

uint8_t ScalingSettings::connectionCount(int64_t bandwidth, int64_t latency) const
{
    if (!isEnabled(latency))
        return 0;
    const double rate = static_cast<double>(scalingFactor) / (static_cast<double>(latency) / 1000000.0);
    if (rate <= 0.0)
        return maxConnections;
    // Compared as a wide value before it is narrowed: a fast link must give
    // the cap, not the cap's remainder modulo 256.
    const double count = static_cast<double>(bandwidth) / rate;
    if (!(count >= 1.0))
        return 0;
    if (count >= static_cast<double>(maxConnections))
        return maxConnections;
    return static_cast<uint8_t>(count);
}

} // namespace Avemo
