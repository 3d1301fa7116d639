/*
 * Passes each event to the inner listener, if there is one, and holds back only a transfer stage's
 * completion below full progress. onStageComplete keeps that suite and reading and starts run on a
 * new thread. run takes the suite out, spreads the missing progress over the stage's unspent time
 * (never more than the maximum), and sends evenly paced progress readings before the completion
 * itself. If no thread can start, the completion is sent at once with progress 1.
 */
#include "suite/SmoothingProgressListener.h"

#include "suite/IntervalTimer.h"
#include "suite/Logger.h"
#include "suite/StartThread.h"
#include "suite/Suite.h"
#include "suite/config/Stage.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <algorithm>

namespace Avemo {

SmoothingProgressListener::SmoothingProgressListener(boost::shared_ptr<IProgressListener> inner,
                                                     int64_t maxDurationMicros, double jitterPercent)
    : m_inner(std::move(inner)), m_maxDurationMicros(maxDurationMicros), m_jitterPercent(jitterPercent)
{
}

SmoothingProgressListener::~SmoothingProgressListener() = default;

void SmoothingProgressListener::onProgress(const boost::shared_ptr<Suite>& suite, const Reading& reading)
{
    // Progress readings pass straight through on the caller's thread; with no inner listener every
    // event is dropped.
    if (m_inner)
        m_inner->onProgress(suite, reading);
}

void SmoothingProgressListener::onStageComplete(const boost::shared_ptr<Suite>& suite, const Reading& reading)
{
    if (!m_inner)
        return;
    // A stage that reached full progress has nothing left to animate, so its completion goes on as
    // it came.
    if (reading.progress >= 1.0) {
        m_inner->onStageComplete(suite, reading);
        return;
    }
    const int type = suite->currentStageType();
    // Only download and upload stages are animated; any other stage completes at once, below 1 as
    // it stands.
    if (type != Config::StageType::Download && type != Config::StageType::Upload) {
        AVEMO_LOG(LogWarning, "Stage %d (%d) completed at %.3lf, but doesn't support smoothing.",
                  static_cast<int>(suite->currentStageIndex()), type, reading.progress);
        m_inner->onStageComplete(suite, reading);
        return;
    }
    // These are written before startThread so that run, on the new thread, finds them.
    // shared_from_this needs this listener to be owned by a boost::shared_ptr.
    m_suite = suite;
    m_reading = reading;
    if (startThread(*suite->threadFactory(), shared_from_this()))
        return;
    // Someone waits for this completion without a time limit: it must come,
    // animated or not. It comes as the animation would have ended.
    AVEMO_LOG(LogWarning, "Cannot start the progress smoothing of stage %d; completing it at once",
              static_cast<int>(suite->currentStageIndex()));
    // Without a thread, run never takes the suite, so it is dropped here.
    m_suite.reset();
    Reading complete = reading;
    complete.progress = 1.0;
    m_inner->onStageComplete(suite, complete);
}

void SmoothingProgressListener::run()
{
    // The suite holds this listener: keeping it past the animation would
    // make a cycle that never goes.
    boost::shared_ptr<Suite> suite;
    suite.swap(m_suite);
    const Reading reading = m_reading;
    if (!suite)
        return;

    const uint32_t index = suite->currentStageIndex();
    const Config::Suite& config = suite->config();
    // For example, progress 0.6 leaves 0.4; on a 10 s stage that plans 4 000 000 µs before the
    // cap.
    double remaining = 1.0 - reading.progress;
    if (!(remaining > 0.0))
        remaining = 0.0; // not a number: nothing left to animate
    // A negative progress would leave more than a whole stage to animate.
    remaining = std::min(remaining, 1.0);
    const double stageSeconds = index < config.stages().size() ? config.stages()[index].testDurationSeconds : 0.0;
    const auto planned = static_cast<int64_t>(stageSeconds * remaining * 1000000.0);
    // The result lies between 0 and m_maxDurationMicros, so a maximum of 0 means no updates.
    const int64_t duration = std::max<int64_t>(0, std::min(planned, m_maxDurationMicros));
    // For example, a rate of 10 per second over 1 500 000 µs gives 15 updates. A duration shorter
    // than one update's interval gives 0 updates and a step of 0.
    const int updates = static_cast<int>(int64_t(config.progressRate()) * duration / 1000000);
    const double step = updates > 0 ? remaining / updates : 0.0;
    AVEMO_LOG(LogInfo, "Smoothing graph for test with %.3lf progress, with duration of %lld ms in %d updates",
              reading.progress, static_cast<long long>(duration / 1000), updates);

    Reading copy = reading;
    const double jitter = static_cast<double>(reading.bandwidth) * m_jitterPercent / 100.0;
    // Seeded by the speed: the same result always animates the same way.
    boost::random::mt19937 generator(static_cast<uint32_t>(reading.bandwidth));
    boost::random::uniform_int_distribution<int> draw(0, 1000);
    IntervalTimer timer(suite->clock(), config.progressIntervalMicros());
    // This sends updates - 1 readings, each one step higher; the completion after the loop sets
    // progress to 1, which supplies the last step.
    for (int i = 1; i < updates; ++i) {
        timer.wait();
        if (suite->currentStageIndex() != index)
            return; // the suite has moved on: this stage's end is no longer news
        copy.progress += step;
        // r maps linearly onto bandwidth ± jitter. For example, 100 000 B/s at 5 % gives a jitter
        // of 5 000, and r = 250 gives 97 500.
        const int r = draw(generator);
        copy.bandwidth =
            static_cast<int64_t>((r * jitter) * 2 / 1000.0 - jitter + static_cast<double>(reading.bandwidth));
        m_inner->onProgress(suite, copy);
    }
    copy.bandwidth = reading.bandwidth;
    copy.progress = 1.0;
    m_inner->onStageComplete(suite, copy);
}

void SmoothingProgressListener::onError(const boost::shared_ptr<Suite>& suite, const Error& error)
{
    if (m_inner)
        m_inner->onError(suite, error);
}

void SmoothingProgressListener::onInvalidTimestamp(const boost::shared_ptr<Suite>& suite,
                                                   const boost::shared_ptr<InvalidTimestampNotice>& notice)
{
    if (m_inner)
        m_inner->onInvalidTimestamp(suite, notice);
}

void SmoothingProgressListener::onConnectionInfo(const boost::shared_ptr<Suite>& suite, const std::string& remoteIp,
                                                 const NetworkInfo& info)
{
    if (m_inner)
        m_inner->onConnectionInfo(suite, remoteIp, info);
}

void SmoothingProgressListener::onServerVersion(const boost::shared_ptr<Suite>& suite, int major, int minor,
                                                int patch, const std::string& build)
{
    if (m_inner)
        m_inner->onServerVersion(suite, major, minor, patch, build);
}

// CPU samples carry no suite and pass through unchanged.
void SmoothingProgressListener::onCpuMetrics(const CpuUsageSample& sample)
{
    if (m_inner)
        m_inner->onCpuMetrics(sample);
}

} // namespace Avemo
