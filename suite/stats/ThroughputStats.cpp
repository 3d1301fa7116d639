/*
 * Builds a stage record with a lock from the factory and an aggregate of its connections. toJson
 * adds "cpuMetrics" beside "connectionStats" only when CPU samples were taken.
 */
#include "suite/stats/ThroughputStats.h"

#include <boost/make_shared.hpp>

namespace Avemo::EngineStats {

ThroughputStats::ThroughputStats(const boost::shared_ptr<IThreadFactory>& threads)
    : StageStats(threads->createLock()), m_connections(boost::make_shared<AggregateConnectionStats>(threads))
{
}

JsonTree ThroughputStats::toJson() const
{
    JsonTree tree;
    tree.add_child("connectionStats", m_connections->toJson());
    if (cpuSampleCount() > 0)
        tree.add_child("cpuMetrics", CpuStageStats::toJson());
    return tree;
}

} // namespace Avemo::EngineStats
