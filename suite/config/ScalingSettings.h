#pragma once
// How many connections a download or upload needs: the bandwidth-delay
// product in units of scalingFactor bytes, capped at maxConnections.
#include <cstdint>

namespace Avemo {

struct ScalingSettings {
    bool isScalingEnabled = false;
    int64_t scalingFactor = 100000; // bytes per connection
    uint8_t maxConnections = 22;

    // bandwidth in bytes per second, latency in microseconds; 0 when scaling
    // is off or the latency is unknown.
    uint8_t connectionCount(int64_t bandwidth, int64_t latency) const;
    bool isEnabled(int64_t latency) const { return isScalingEnabled && latency >= 1; }
};

} // namespace Avemo
