#pragma once
// The plain records of the engine configuration's global and
// server-selection sections, with their defaults.
#include "suite/config/ScalingSettings.h"

#include <cstdint>

namespace Avemo {

// "suite.global.engine": also the defaults of the download and upload stages.
struct EngineSettings {
    bool isUploadFirst = false;
    bool isSuperSpeedEnabled = true;
    bool isIPv6Enabled = true;
    bool isSimpleProgressEnabled = true;
    uint16_t testDurationSeconds = 15;
    uint16_t minTestDurationSeconds = 5;
    uint8_t threadCount = 1;
    uint32_t tcpDownloadBufferBytes = 0xFFFFFFFF; // 0xFFFFFFFF: the system default
    uint32_t tcpUploadBufferBytes = 0xFFFFFFFF;
    uint32_t latencyPingCount = 5;
    uint32_t packetSizeBytes = 32000000;
    uint32_t downloadMaxBytesPerConnection = 0;
    uint32_t uploadMaxBytesPerConnection = 0;
    // threadCount as the configuration wrote it, when a whole number: one
    // outside 0-255 leaves threadCount at its default, and a reader that
    // bounds the count itself (the HTTP test) warns with what was written.
    int64_t threadCountAsWritten = 1;
};

// Early stop once the fast and slow averages of the speed stay close.
struct StableStopSettings {
    uint16_t fastEmaPeriod = 12;
    uint16_t slowEmaPeriod = 26;
    uint16_t stopCount = 9;
    uint16_t stopDelta = 420;
    bool isEnabled = false;
    bool isReportEnabled = false;
    bool isLoggingEnabled = false;
    bool isAverageUsedForStop = false;
};

// "suite.global.dynamic"
struct DynamicSettings {
    StableStopSettings stableStop;
    ScalingSettings upload;
    ScalingSettings download;
};

struct ServerSelectionSettings {
    uint8_t serverCount = 10;    // candidates taken from each of sponsored and other servers
    uint8_t pingCount = 3;
    uint8_t maxConcurrency = 10; // candidate suites running at once
    int32_t latencyMethod = 2;   // "Min"
};

// "suite.global.loadedLatency"
struct LoadedLatencySettings {
    bool enableTcp = false;
    bool enableUdp = false;
    bool enableAppleUdp = false;
    int64_t minDelayMicros = 50000;
    int64_t maxDelayMicros = 50000;
    int32_t minBurstCount = 1;
    int32_t maxBurstCount = 1;
};

} // namespace Avemo
