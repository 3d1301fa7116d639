/*
 * Builds the latency, packet-loss and traceroute configurations by delegating to the full Stage
 * constructor with one connection, a 3 s time-out and connection recording off.
 */
#include "suite/config/StageKinds.h"

namespace Avemo::Config {

Latency::Latency()
    : Stage(StageType::Latency, 3, 15, 0, 0, 1, 0, 50000, false, DefaultRecordingIntervalMs, UnsetBufferSize,
            UnsetBufferSize, defaultConnectionStrategies())
{
}

PacketLoss::PacketLoss(uint32_t pingCount, int64_t packetLossDelayMicroseconds, uint16_t testDurationSeconds,
                       double packetLossSendCutoffPercentage)
    : Stage(StageType::PacketLoss, 3, testDurationSeconds, 0, 0, 1, pingCount, packetLossDelayMicroseconds, false,
            DefaultRecordingIntervalMs, UnsetBufferSize, UnsetBufferSize, defaultConnectionStrategies())
{
    // Set after delegation because the Stage constructor takes no cutoff parameter.
    this->packetLossSendCutoffPercentage = packetLossSendCutoffPercentage;
}

// The duration of 0 is kept as passed, since the constructor replaces only a zero time-out, packet
// size or thread count.
Traceroute::Traceroute(std::string host, std::string config)
    : Stage(StageType::Traceroute, 3, 0, 0, 0, 1, 0, 50000, false, DefaultRecordingIntervalMs, UnsetBufferSize,
            UnsetBufferSize, defaultConnectionStrategies())
{
    this->host = std::move(host);
    this->config = std::move(config);
}

} // namespace Avemo::Config
