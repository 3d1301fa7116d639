#pragma once
// One progress report or final result of a stage. A plain value: copied
// freely, shared through a pointer only where a listener keeps one. Times are
// microseconds, speeds bytes per second.
#include "suite/Error.h"
#include "suite/ReadingSamples.h"
#include "suite/config/ServerEntry.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Avemo {

// The state of a reading at the moment its stage was judged stable; it no
// longer changes once taken.
struct ReadingSnapshot {
    bool valid = false;
    int64_t elapsed = 0;
    int64_t bytes = 0;
    int64_t bandwidth = 0;
    int64_t maxHalfWindowSpeed = 0;
    int64_t trimmedMeanSpeed = 0;
    int64_t averageSpeed = 0;
};

struct Reading {
    enum MeasuredBy : uint32_t { MeasuredByServer = 0, MeasuredByClient = 1 };
    static constexpr int16_t UnknownCount = -1;

    int64_t bandwidth = 0;
    double progress = 0.0;       // 0.0 to 1.0
    int64_t bytes = 0;
    int64_t latency = 0;         // the statistic chosen by the latency method
    int64_t currentLatency = 0;  // the latest sample; shown while progress is below 1.0
    uint32_t measuredOverHttp = 0;
    Error error;
    int64_t startMonotonic = 0;
    int64_t startWallClock = 0;  // since 1970-01-01 UTC
    int64_t elapsed = 0;
    int64_t trimmedMeanSpeed = 0;
    int64_t maxHalfWindowSpeed = 0;
    int64_t averageSpeed = 0;
    std::deque<ThroughputSample> speedSamples; // filled when the reading becomes final
    uint32_t sampleCount = 0;
    int16_t packetsSent = UnknownCount;
    int16_t packetsReceived = UnknownCount;
    int16_t packetsDuplicated = UnknownCount;
    int16_t maxPacketId = UnknownCount;
    uint32_t stageType = 0;      // the stage type that made it; 0 = none
    int64_t jitter = 0;
    uint32_t connectionCount = 0;
    ReadingSnapshot snapshot;
    std::deque<ConnectionSample> connectionSamples; // filled when the reading becomes final
    uint16_t connectionFailures = 0;
    // The same stage as measured by the other side, when there is one.
    boost::shared_ptr<Reading> companion;
    uint32_t measuredBy = MeasuredByClient;
    // The servers the stage's connections used, on readings that carry them.
    boost::optional<std::vector<ServerEntry>> servers;

    Reading() = default;
    // A latency stage's reading (stage type 2).
    Reading(int64_t latency, int64_t currentLatency, int64_t startMonotonic, int64_t startWallClock, int64_t elapsed,
            int64_t jitter, double progress, uint32_t measuredOverHttp, const Error& error);

    // Full progress, or a snapshot taken.
    bool isFinal() const;
    // Takes the snapshot from the current values.
    void freeze();
    // Percentage of datagrams lost, 0.0 to 100.0; -1.0 when nothing can be said.
    double packetLossPercent() const;
    // "client" or "server".
    std::string measuredByText() const;
    // UTC time texts of the stage's start and of start + elapsed.
    std::string startTimestamp() const;
    std::string endTimestamp() const;
    void setCompanion(const Reading& other);
};

} // namespace Avemo
