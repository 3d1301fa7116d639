#pragma once
// How many connections a transfer needs: the bandwidth-delay product of the
// link in units of the data one connection is expected to keep in flight.
#include <cstdint>

namespace Avemo {

struct ScalingSettings {
    bool isScalingEnabled = false;
    int64_t scalingFactor = 100000; // bytes one connection keeps in flight
    uint8_t maxConnections = 22;

    // bandwidth in bytes per second, latency in microseconds. 0 when scaling
    // is off or the latency is unknown; never above maxConnections.
    uint8_t connectionCount(int64_t bandwidth, int64_t latency) const;
    bool isEnabled(int64_t latency) const { return isScalingEnabled && latency >= 1; }
};

} // namespace Avemo
