#pragma once
// The connections of a download, upload or primer stage, and the CPU
// samples taken beside it.
#include "suite/stats/AggregateConnectionStats.h"
#include "suite/stats/StageStats.h"

namespace Avemo::EngineStats {

class ThroughputStats : public StageStats {
public:
    explicit ThroughputStats(const boost::shared_ptr<IThreadFactory>& threads);

    boost::shared_ptr<ConnectionStats> newConnection() { return m_connections->newConnection(); }
    const boost::shared_ptr<AggregateConnectionStats>& connectionStats() const { return m_connections; }

    // {"connectionStats": ..., "cpuMetrics": [...] only when sampled}
    JsonTree toJson() const override;
    bool connectionStatsFlag() const override { return m_connections->newServerFlag(); }
    void setConnectionStatsFlag(bool raised) override { m_connections->setNewServerFlag(raised); }
    std::vector<ServerEntry> servers() override { return m_connections->servers(); }

private:
    boost::shared_ptr<AggregateConnectionStats> m_connections;
};

} // namespace Avemo::EngineStats
