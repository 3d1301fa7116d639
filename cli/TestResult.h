#pragma once
// The one record of a run's outcome: filled stage by stage while the test
// runs, read by the output writers and by result saving.
#include "cli/ResultRecords.h"
#include "suite/JsonTree.h"
#include "suite/Reading.h"
#include "suite/config/ServerSelectionResult.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <string>

namespace Avemo::EngineStats {
class SuiteStats;
}

// A finished stage, copied from its final reading.
struct StageResult {
    double latency = 0;  // milliseconds, latency stage only
    double jitter = 0;   // milliseconds, latency stage only
    int64_t speed = 0;   // bytes per second
    int duration = 0;    // microseconds
    std::string startTime;
    std::string endTime;
    int64_t bytes = 0;
    int connectionCount = 0;
    Avemo::ReadingSnapshot snapshot;
    std::deque<Avemo::ThroughputSample> samples;

    StageResult() = default;
    explicit StageResult(const Avemo::Reading& reading);
};

struct PacketLossResult {
    static constexpr uint16_t Unknown = 0xFFFF;

    uint16_t sent = Unknown;
    uint16_t received = Unknown;
    uint16_t highestId = Unknown;
    uint16_t duplicates = Unknown;
    double lossPercent = -1.0;

    bool isAvailable() const { return lossPercent >= 0.0; }
    // Takes the counters and the loss percentage of a final transfer reading.
    void copyFrom(const Avemo::Reading& reading);
};

struct TestResult {
    enum UploadMethod : int { ClientUpload = 1, ServerUpload = 2 };

    StageResult latency;
    StageResult download;
    StageResult clientUpload;
    StageResult serverUpload;
    int uploadMethod = 0; // 1 client mode; anything else server mode
    PacketLossResult packetLoss;
    Avemo::Result::StartEnd start;
    Avemo::Result::StartEnd end;
    Avemo::Result::ConfigLoadData config;
    Avemo::ServerSelectionResult selection;
    boost::shared_ptr<Avemo::EngineStats::SuiteStats> suiteStats;
    boost::optional<Avemo::JsonTree> supplementalData;

    const StageResult& upload() const { return uploadMethod == ClientUpload ? clientUpload : serverUpload; }
    int64_t downloadKbps() const;
    int64_t uploadKbps() const;
};

// Bytes per second to kilobits per second, truncated toward zero.
int64_t bytesPerSecondToKbps(int64_t bytesPerSecond);

// Info records of a stage's byte count and duration; nothing for a stage that
// did not run.
void logStageTotals(const StageResult& stage, const std::string& stageName);
void logLatencySummary(const PacketLossResult& packetLoss, double latencyMs, double jitterMs);
