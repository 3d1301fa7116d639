#pragma once
// The settings of one test stage. Copied by value into every suite, threaded
// stage and stage object; only the configured strategies are shared, and
// they never change after the document is read.
#include "suite/LatencyMethod.h"
#include "suite/config/ConnectionStrategy.h"

#include <cstdint>
#include <string>

namespace Avemo::Config {

// Stage type numbers; each names the stage class that runs it.
struct StageType {
    enum : int32_t {
        None = 0,
        Primer = 1,
        Latency = 2,
        Download = 3,
        Upload = 4,
        Traceroute = 5,
        Metadata = 6,
        PacketLoss = 7,
        CpuMetrics = 8,
        LoadedLatency = 9,
        Count = 10,
    };
};

// "none", "primer", "latency", ... "loadedlatency"; "none" for an unknown type.
const char* stageTypeName(int32_t type);

class Stage {
public:
    static constexpr uint32_t UnsetBufferSize = 0xFFFFFFFF;

    Stage();
    // A value of 0 for networkTimeout, packetSizeBytes or threadCount means
    // 3 seconds, maxBytesPerConnection and 1 connection.
    Stage(int32_t type, uint8_t networkTimeout, uint16_t testDurationSeconds, uint32_t maxBytesPerConnection,
          uint32_t packetSizeBytes, uint8_t threadCount, uint32_t pingCount, int64_t packetLossDelayMicroseconds,
          bool isConnectionRecordingEnabled, int64_t connectionRecordingIntervalMs, uint32_t sendBufferSizeBytes,
          uint32_t recvBufferSizeBytes, ConnectionStrategyMap connectionStrategies);
    virtual ~Stage() = default;
    Stage(const Stage&) = default;
    Stage& operator=(const Stage&) = default;

    int32_t type;
    uint16_t testDurationSeconds;
    uint16_t minTestDurationSeconds = 5;
    uint32_t maxBytesPerConnection;   // 0: no fixed amount
    uint32_t packetSizeBytes;         // transfer size asked for per command
    uint8_t threadCount;
    uint8_t networkTimeout;           // seconds
    uint32_t pingCount;               // pings, or packet-loss datagrams
    int32_t latencyMethod = LatencyMean; // statistic over the ping samples
    bool isSuperSpeedEnabled = true;
    uint8_t samplesPerStage = 20;     // 0 leaves the throughput calculator's own
    int64_t packetLossDelayMicroseconds;
    bool isConnectionRecordingEnabled;
    int64_t connectionRecordingIntervalMs;
    uint32_t sendBufferSizeBytes;     // UnsetBufferSize: the system default
    uint32_t recvBufferSizeBytes;
    std::string host;                 // traceroute destination
    std::string config;               // traceroute configuration text
    uint32_t blockSize = 0;           // 0 lets the stage choose
    uint8_t transferFlags;            // TransferFlags bits
    bool isServerUploadEnabled;
    int32_t isClientPrimaryMeasureMethod = 1;
    bool enableKmod = true;
    ConnectionStrategyMap connectionStrategies;
    double packetLossSendCutoffPercentage = 0.5;
    bool withCpuMetrics = false;
};

} // namespace Avemo::Config
