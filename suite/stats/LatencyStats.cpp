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

boost::property_tree::ptree LatencyStats::toJson() const
{
    ScopedLock guard(m_lock);
    boost::property_tree::ptree pings;
    for (int64_t micros : m_pings) {
        boost::property_tree::ptree value;
        value.put_value(static_cast<double>(micros) / 1000.0);
        pings.push_back({"", value});
    }
    boost::property_tree::ptree tree;
    tree.add_child("pings", pings);
    return tree;
}

} // namespace Avemo::EngineStats
