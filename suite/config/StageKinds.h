#pragma once
// Stage configurations that only differ from Stage in how they are built.
#include "suite/config/Stage.h"

namespace Avemo::Config {

// Every configuration the system builds keeps connection recording off,
// with this interval.
inline constexpr int64_t DefaultRecordingIntervalMs = 100;

class Latency : public Stage {
public:
    // One connection, 3 s socket time-out, 15 s, no transfer size.
    Latency();
};

class PacketLoss : public Stage {
public:
    PacketLoss(uint32_t pingCount, int64_t packetLossDelayMicroseconds, uint16_t testDurationSeconds,
               double packetLossSendCutoffPercentage);
    // The suite's default: 500 datagrams 50 ms apart over 15 s, cut off at half time.
    PacketLoss() : PacketLoss(500, 50000, 15, 0.5) {}
};

class Traceroute : public Stage {
public:
    Traceroute(std::string host, std::string config);
};

} // namespace Avemo::Config
