#pragma once
// The CPU load of the measuring machine while a download or upload runs:
// once a second, the usage since the previous sample (whole machine and each
// core) goes into the accompanied stage's statistics and to the listener.
// It opens no connection and ends with the stage it accompanies: when that
// stage's calculator finishes or the runner closes it.
//
// Each sample is recorded and reported under the delivery lock, the
// runner's own lock, so that it is serialised with the stage's other events
// and none arrives once the runner has closed the stage.
#include "suite/CpuQuery.h"
#include "suite/stages/Stage.h"
#include "suite/stats/StageStats.h"

#include <boost/shared_ptr.hpp>

namespace Avemo {

class StageCpuMetrics : public Stage {
public:
    static constexpr long long SampleIntervalMicros = 1000000;

    // deliveryLock: the lock of the stage it runs beside, under which each
    // sample is stored and handed on.
    StageCpuMetrics(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                    boost::shared_ptr<EngineStats::StageStats> stats, boost::shared_ptr<ConnectionResolver> resolver,
                    boost::shared_ptr<ThroughputCalculator> calculator, boost::weak_ptr<IProgressListener> listener,
                    boost::shared_ptr<ILock> deliveryLock);

    void run() override;
    int type() override { return 29; }
    // Both also cut the pause between samples short.
    void close() override;
    void stop() override;

private:
    bool measuring();
    void deliver(const CpuUsageSample& sample);

    boost::shared_ptr<EngineStats::StageStats> m_stats;
    boost::shared_ptr<ILock> m_deliveryLock;
    boost::shared_ptr<ISemaphore> m_wake;
};

} // namespace Avemo
