#pragma once
// CPU usage samples taken while a transfer ran, in the order taken. Kept as
// the samples' JSON trees: they are only ever written out.
#include "suite/Threading.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <deque>

namespace Avemo::EngineStats {

class CpuStageStats {
public:
    explicit CpuStageStats(boost::shared_ptr<ILock> lock);
    virtual ~CpuStageStats() = default;

    // The CPU-metrics stage adds from its own thread while the runner may
    // serialise: both take the lock.
    void add(const boost::property_tree::ptree& sampleTree);
    size_t cpuSampleCount() const;
    // An array, one element per sample.
    virtual boost::property_tree::ptree toJson() const;

private:
    boost::shared_ptr<ILock> m_cpuLock;
    std::deque<boost::property_tree::ptree> m_cpuSamples;
};

} // namespace Avemo::EngineStats
