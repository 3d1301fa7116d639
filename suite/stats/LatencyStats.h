#pragma once
// Every answered ping of a latency stage, in the order answered.
#include "suite/stats/StageStats.h"

#include <cstdint>
#include <deque>

namespace Avemo::EngineStats {

class LatencyStats : public StageStats {
public:
    explicit LatencyStats(IThreadFactory& threads);

    void addPing(int64_t micros);
    std::deque<int64_t> pings() const;

    // {"pings": [milliseconds, ...]}
    JsonTree toJson() const override;
    bool connectionStatsFlag() const override { return false; }
    void setConnectionStatsFlag(bool) override {}
    std::vector<ServerEntry> servers() override { return {}; }

private:
    boost::shared_ptr<ILock> m_lock;
    std::deque<int64_t> m_pings;
};

} // namespace Avemo::EngineStats
