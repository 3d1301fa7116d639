/*
 * Stores the CPU usage samples of a stage behind one lock, which add, the count, the copy and
 * toJson all take, so a reader never sees a sample half added.
 */
#include "suite/stats/CpuStageStats.h"

#include "suite/ScopedLock.h"

namespace Avemo::EngineStats {

CpuStageStats::CpuStageStats(boost::shared_ptr<ILock> lock) : m_cpuLock(std::move(lock)) {}

void CpuStageStats::add(const CpuUsageSample& sample)
{
    ScopedLock guard(m_cpuLock);
    m_cpuSamples.push_back(sample);
}

size_t CpuStageStats::cpuSampleCount() const
{
    ScopedLock guard(m_cpuLock);
    return m_cpuSamples.size();
}

std::vector<CpuUsageSample> CpuStageStats::cpuSamples() const
{
    ScopedLock guard(m_cpuLock);
    // Returned as a vector copy, so the caller reads it after the lock is released.
    return std::vector<CpuUsageSample>(m_cpuSamples.begin(), m_cpuSamples.end());
}

JsonTree CpuStageStats::toJson() const
{
    ScopedLock guard(m_cpuLock);
    JsonTree array;
    for (const auto& sample : m_cpuSamples)
        array.push_back({"", cpuUsageSampleToJson(sample)});
    return array;
}

} // namespace Avemo::EngineStats
