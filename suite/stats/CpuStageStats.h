#pragma once
// CPU usage samples taken while a transfer ran, in the order taken.
#include "suite/CpuUsage.h"
#include "suite/Threading.h"

#include "suite/JsonTree.h"
#include <boost/shared_ptr.hpp>
#include <deque>
#include <vector>

namespace Avemo::EngineStats {

class CpuStageStats {
public:
    explicit CpuStageStats(boost::shared_ptr<ILock> lock);
    virtual ~CpuStageStats() = default;

    // The CPU-metrics stage adds from its own thread while the runner may
    // serialise: both take the lock.
    void add(const CpuUsageSample& sample);
    size_t cpuSampleCount() const;
    std::vector<CpuUsageSample> cpuSamples() const;
    // An array, one element per sample.
    virtual JsonTree toJson() const;

private:
    boost::shared_ptr<ILock> m_cpuLock;
    std::deque<CpuUsageSample> m_cpuSamples;
};

} // namespace Avemo::EngineStats
