#pragma once
// The detailed statistics of one suite: one record per stage type, kept for
// the first stage of each type, and the loaded-latency measurements by
// measurement type; written into the saved result.
#include "suite/JsonSerializable.h"
#include "suite/Threading.h"
#include "suite/stats/LatencyStats.h"
#include "suite/stats/LoadedLatencyMeasurement.h"
#include "suite/stats/StageStats.h"
#include "suite/stats/ThroughputStats.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <deque>
#include <map>

namespace Avemo::EngineStats {

class SuiteStats : public JsonSerializable {
public:
    explicit SuiteStats(boost::shared_ptr<IThreadFactory> threads);

    // A new record, kept under the type only when the type has none yet; a
    // later stage of the same type records into an object nobody keeps.
    boost::shared_ptr<LatencyStats> createLatencyStats(int32_t type);
    boost::shared_ptr<ThroughputStats> createThroughputStats(int32_t type);
    // Empty when the type has no record.
    boost::shared_ptr<StageStats> stageStats(int32_t type);
    // The list kept for the measurement type becomes a copy of this one,
    // replacing any earlier list.
    void addLoadedLatency(int32_t type, const std::deque<LoadedLatency::Measurement>& measurements);
    std::deque<LoadedLatency::Measurement> loadedLatency(int32_t type) const;
    bool hasLoadedLatency() const;
    // {"tcpDownload": [...], ...} in measurement-type order; empty when no
    // list was stored.
    JsonTree loadedLatencyJson() const;

    // One member per recorded stage type, named after the type, in type order,
    // then "loadedLatency" when any measurement list was stored.
    JsonTree toJson() const override;

private:
    void keepFirst(int32_t type, const boost::shared_ptr<StageStats>& stats);

    boost::shared_ptr<IThreadFactory> m_threads;
    boost::shared_ptr<ILock> m_lock;
    std::map<int32_t, boost::shared_ptr<StageStats>> m_stages;
    std::map<int32_t, std::deque<LoadedLatency::Measurement>> m_loadedLatency;
};

} // namespace Avemo::EngineStats
