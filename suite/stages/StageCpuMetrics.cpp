/*
 * Samples the machine's CPU usage on the stage's own thread, one interval apart, until the stage
 * it accompanies ends. run waits on a semaphore between samples, and close and stop post it so the
 * wait ends early. Each sample with cores goes through deliver, which checks measuring again under
 * the shared delivery lock before storing and reporting it.
 */
#include "suite/stages/StageCpuMetrics.h"

#include "suite/ProgressListener.h"
#include "suite/ScopedLock.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"

namespace Avemo {

StageCpuMetrics::StageCpuMetrics(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                                 boost::shared_ptr<EngineStats::StageStats> stats,
                                 boost::shared_ptr<ConnectionResolver> resolver,
                                 boost::shared_ptr<ThroughputCalculator> calculator,
                                 boost::weak_ptr<IProgressListener> listener, boost::shared_ptr<ILock> deliveryLock)
    : Stage(std::move(suite), config, std::move(calculator), std::move(resolver), Timestamp(), false,
            std::move(listener)),
      m_stats(std::move(stats)),
      m_deliveryLock(std::move(deliveryLock)),
      m_wake(m_suite->threadFactory()->createSemaphore(0))
{
}

// A null calculator never ends measuring; then only close or stop do.
bool StageCpuMetrics::measuring()
{
    return !isClosed() && !isStopped() && !(m_throughputCalculator && m_throughputCalculator->isFinished());
}

void StageCpuMetrics::run()
{
    const boost::shared_ptr<Performance::Query> query = Performance::createCpuQuery();
    // The wait comes first, so even the first sample covers a whole interval.
    m_wake->timedWait(SampleIntervalMicros);
    while (m_stats && measuring()) {
        const CpuUsageSample sample = query->sample();
        // A reading without cores (unreadable, or the core count changed)
        // is no measurement.
        if (!sample.cores.empty())
            deliver(sample);
        m_wake->timedWait(SampleIntervalMicros);
    }
    // Set even when m_stats is null and no sample was ever taken.
    m_stopped.store(1);
}

void StageCpuMetrics::deliver(const CpuUsageSample& sample)
{
    ScopedLock guard(m_deliveryLock);
    // The runner closes its stage objects under this lock when the stage
    // ends: checked here, no sample comes after the end.
    if (!measuring())
        return;
    m_stats->add(sample);
    if (const boost::shared_ptr<IProgressListener> target = listener())
        target->onCpuMetrics(sample);
}

void StageCpuMetrics::close()
{
    Stage::close();
    // Wakes run at once, which then finds measuring false and exits.
    m_wake->post();
}

void StageCpuMetrics::stop()
{
    Stage::stop();
    m_wake->post();
}

} // namespace Avemo
