/*
 * Keeps one stage record per stage type and one measurement list per loaded-latency type, behind a
 * single lock made by the thread factory. The create methods build a record and hand it to
 * keepFirst, so the first stage of each type is the one written out. Lookups and the JSON writers
 * take the same lock and add no entries. toJson writes the stage records in type order, then the
 * measurement lists under "loadedLatency".
 */
#include "suite/stats/SuiteStats.h"

#include "suite/ScopedLock.h"
#include "suite/config/Stage.h"

#include <boost/make_shared.hpp>

namespace Avemo::EngineStats {

SuiteStats::SuiteStats(boost::shared_ptr<IThreadFactory> threads)
    : m_threads(std::move(threads)), m_lock(m_threads->createLock())
{
}

void SuiteStats::keepFirst(int32_t type, const boost::shared_ptr<StageStats>& stats)
{
    ScopedLock guard(m_lock);
    // std::map::emplace leaves an existing entry untouched. A second record of the same type is
    // still returned to its caller, but it is never written.
    m_stages.emplace(type, stats);
}

boost::shared_ptr<LatencyStats> SuiteStats::createLatencyStats(int32_t type)
{
    auto stats = boost::make_shared<LatencyStats>(*m_threads);
    keepFirst(type, stats);
    return stats;
}

boost::shared_ptr<ThroughputStats> SuiteStats::createThroughputStats(int32_t type)
{
    auto stats = boost::make_shared<ThroughputStats>(m_threads);
    keepFirst(type, stats);
    return stats;
}

boost::shared_ptr<StageStats> SuiteStats::stageStats(int32_t type)
{
    // A lookup stores nothing: an empty entry would have no tree to write.
    ScopedLock guard(m_lock);
    auto found = m_stages.find(type);
    return found == m_stages.end() ? boost::shared_ptr<StageStats>() : found->second;
}

void SuiteStats::addLoadedLatency(int32_t type, const std::deque<LoadedLatency::Measurement>& measurements)
{
    ScopedLock guard(m_lock);
    // operator[] creates the entry or overwrites the old list with a copy of the new one; there is
    // no merging.
    m_loadedLatency[type] = measurements;
}

std::deque<LoadedLatency::Measurement> SuiteStats::loadedLatency(int32_t type) const
{
    ScopedLock guard(m_lock);
    auto found = m_loadedLatency.find(type);
    return found == m_loadedLatency.end() ? std::deque<LoadedLatency::Measurement>() : found->second;
}

bool SuiteStats::hasLoadedLatency() const
{
    ScopedLock guard(m_lock);
    return !m_loadedLatency.empty();
}

JsonTree SuiteStats::loadedLatencyJson() const
{
    ScopedLock guard(m_lock);
    JsonTree tree;
    for (const auto& [type, measurements] : m_loadedLatency) {
        JsonTree list;
        for (const LoadedLatency::Measurement& measurement : measurements)
            list.push_back({"", measurement.toJson()});
        // A path with the '\0' separator keeps the type name as one key, so a name containing '.'
        // could not be read as a nested path.
        tree.add_child(JsonTree::path_type(LoadedLatency::loadedLatencyTypeName(type), '\0'),
                       list);
    }
    return tree;
}

JsonTree SuiteStats::toJson() const
{
    ScopedLock guard(m_lock);
    JsonTree tree;
    for (const auto& [type, stats] : m_stages) {
        // Any type outside 0 to Count-1 is written under the name "unknown" instead of being
        // passed to stageTypeName.
        const bool known = type >= 0 && type < Config::StageType::Count;
        tree.add_child(known ? Config::stageTypeName(type) : "unknown", stats->toJson());
    }
    if (!m_loadedLatency.empty())
        tree.add_child("loadedLatency", loadedLatencyJson());
    return tree;
}

} // namespace Avemo::EngineStats
