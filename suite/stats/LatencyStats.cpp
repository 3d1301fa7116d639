/*
 * Keeps a latency stage's ping times in microseconds under a lock of its own, separate from the
 * one given to StageStats, and writes them out in milliseconds.
 */
#include "suite/stats/LatencyStats.h"

#include "suite/ScopedLock.h"

namespace Avemo::EngineStats {

LatencyStats::LatencyStats(IThreadFactory& threads) : StageStats(threads.createLock()), m_lock(threads.createLock()) {}

void LatencyStats::addPing(int64_t micros)
{
    ScopedLock guard(m_lock);
    m_pings.push_back(micros);
}

std::deque<int64_t> LatencyStats::pings() const
{
    ScopedLock guard(m_lock);
    return m_pings;
}

JsonTree LatencyStats::toJson() const
{
    ScopedLock guard(m_lock);
    JsonTree pings;
    for (int64_t micros : m_pings) {
        JsonTree value;
        // For example, 12345 microseconds becomes 12.345.
        value.put_value(static_cast<double>(micros) / 1000.0);
        pings.push_back({"", value});
    }
    JsonTree tree;
    tree.add_child("pings", pings);
    return tree;
}

} // namespace Avemo::EngineStats
