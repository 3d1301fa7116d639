/*
 * Runs the server selection. run() picks candidates from the configuration's server list and
 * starts one latency suite per candidate as concurrency permits allow. It then waits on each
 * candidate's listener in start order. Each LatencyProgressListener records pings, connection and
 * version details from its suite's callbacks; on the first completion or error it returns a permit
 * and posts its done semaphore. The collected PingDetails are ranked, the successful ones become
 * the closest servers, and the result is stored before the selection listener hears of completion
 * or failure.
 */
#include "suite/ServerSelection.h"

#include "suite/AESEncryptor.h"
#include "suite/Logger.h"
#include "suite/ScopedLock.h"
#include "suite/StageWaitBound.h"
#include "suite/SuiteClock.h"
#include "suite/TimeHelpers.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/config/StageKinds.h"
#include "suite/config/Suite.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>
#include <map>
#include <string>

namespace Avemo {

namespace {

// Logs a named event with no attributes; nothing is logged when no global logger is set.
void logSelectionEvent(const char* name)
{
    if (boost::shared_ptr<ILogger> logger = getGlobalLogger())
        logger->logEvent(name, std::map<std::string, std::string>());
}

} // namespace

// ---------------------------------------------------------------------------
// One candidate's listener

ServerSelection::LatencyProgressListener::LatencyProgressListener(IThreadFactory& threads,
                                                                  boost::shared_ptr<ISemaphore> concurrency)
    : m_done(threads.createSemaphore(0)), m_concurrency(std::move(concurrency)), m_lock(threads.createLock())
{
}

// Each progress report appends its current latency, divided by 1000, to the ping list; reports
// after the end are dropped.
void ServerSelection::LatencyProgressListener::onProgress(const boost::shared_ptr<Suite>&, const Reading& reading)
{
    ScopedLock guard(m_lock);
    if (!m_ended)
        m_pingDetails.pings.push_back(static_cast<double>(reading.currentLatency) / 1000.0);
}

// Called only with m_lock held, so the check and the set act as one step and exactly one of
// completion, error or time-out ends the candidate.
bool ServerSelection::LatencyProgressListener::end(int success)
{
    if (m_ended)
        return false;
    m_ended = true;
    // Atomic so that succeeded() can be read without taking the lock.
    m_success.store(success);
    return true;
}

void ServerSelection::LatencyProgressListener::onStageComplete(const boost::shared_ptr<Suite>& suite,
                                                               const Reading& reading)
{
    {
        ScopedLock guard(m_lock);
        // A candidate ends once: a report after the first is not a result.
        if (m_ended)
            return;
        m_lastReading = reading;
        m_pingDetails.jitter = static_cast<double>(reading.jitter) / 1000.0;
        // Without a suite no adjustment is added. The adjustment is added after the division by
        // 1000: a latency of 25000 with adjustment 3 gives 28.0.
        const int64_t adjustment = suite ? suite->config().testServer().adjustment : 0;
        m_pingDetails.latency = static_cast<double>(reading.latency) / 1000.0 + static_cast<double>(adjustment);
        end(1);
    }
    // The permit first: the next candidate may start while this one's result
    // waits to be collected in order.
    m_concurrency->post();
    // Posting done wakes waitForResult; both posts happen after the lock is released.
    m_done->post();
}

// An error ends the candidate as failed and returns its permit, just as completion does.
void ServerSelection::LatencyProgressListener::onError(const boost::shared_ptr<Suite>&, const Error& error)
{
    {
        ScopedLock guard(m_lock);
        if (m_ended)
            return;
        m_pingDetails.error = error;
        end(0);
    }
    m_concurrency->post();
    m_done->post();
}

void ServerSelection::LatencyProgressListener::onConnectionInfo(const boost::shared_ptr<Suite>&,
                                                                const std::string& remoteIp, const NetworkInfo& info)
{
    ScopedLock guard(m_lock);
    if (m_ended)
        return;
    m_pingDetails.networkInfo = info;
    m_pingDetails.remoteIp = remoteIp;
}

void ServerSelection::LatencyProgressListener::onServerVersion(const boost::shared_ptr<Suite>&, int major, int minor,
                                                               int patch, const std::string& build)
{
    ScopedLock guard(m_lock);
    if (m_ended)
        return;
    m_pingDetails.major = static_cast<uint32_t>(major);
    m_pingDetails.minor = static_cast<uint32_t>(minor);
    m_pingDetails.patch = static_cast<uint32_t>(patch);
    m_pingDetails.build = build;
}

// A time-out is the only way a candidate ends without posting either semaphore.
void ServerSelection::LatencyProgressListener::waitForResult(long long timeoutMicros, const Error& timedOut)
{
    // A zero return means the candidate posted done in time, so its record is final.
    if (m_done->timedWait(timeoutMicros) == 0)
        return;
    ScopedLock guard(m_lock);
    // The result may have come just after the time-out; it counts.
    if (end(0)) {
        m_pingDetails.error = timedOut;
        // The permit stays taken: the candidate may still be running.
    }
}

// ---------------------------------------------------------------------------
// The selection

ServerSelection::ServerSelection(EngineConfiguration* configuration,
                                 boost::shared_ptr<IServerSelectionListener> listener)
    : m_configuration(configuration),
      m_listener(std::move(listener)),
      m_settings(configuration->suite().serverSelectionSettings())
{
    // No permit at all would block the first candidate for good.
    const int permits = m_settings.maxConcurrency == 0 ? 1 : m_settings.maxConcurrency;
    m_concurrency = m_configuration->threadFactory()->createSemaphore(permits);
}

ServerSelection::~ServerSelection() = default;

// Example with serverCount 2 and the list A (sponsored), B, C, D (sponsored), E: A, B, C and D
// become candidates, and E goes to untried.
std::vector<ServerEntry> ServerSelection::pickCandidates(const std::vector<ServerEntry>& servers,
                                                        uint8_t serverCount, std::vector<ServerEntry>* untried)
{
    std::vector<ServerEntry> candidates;
    unsigned sponsoredLeft = serverCount;
    unsigned othersLeft = serverCount;
    for (const ServerEntry& entry : servers) {
        unsigned& left = entry.sponsored ? sponsoredLeft : othersLeft;
        if (left > 0) {
            candidates.push_back(entry);
            --left;
        } else if (untried) {
            untried->push_back(entry);
        } else if (sponsoredLeft == 0 && othersLeft == 0) {
            break;
        }
    }
    return candidates;
}

Config::Stage ServerSelection::candidateStage(const ServerSelectionSettings& settings)
{
    Config::Latency stage;
    stage.pingCount = settings.pingCount;
    stage.latencyMethod = settings.latencyMethod;
    return stage;
}

void ServerSelection::startCandidate(const ServerEntry& entry)
{
    if (m_listener)
        m_listener->onServerStart(entry);

    // Defaults everywhere and no client id, so the server sees a plain "HI".
    Config::Suite config(entry);
    // Each candidate gets a suite with just the one latency stage, bound like the main suite.
    config.addStage(candidateStage(m_settings));
    config.setBindSetting(m_configuration->suite().bindSetting());

    boost::shared_ptr<Suite> suite = Suite::create(*m_configuration, config);
    auto listener = boost::make_shared<LatencyProgressListener>(*m_configuration->threadFactory(), m_concurrency);
    // The listener is attached before startNextStage, so the candidate's first callbacks already
    // reach it.
    suite->setProgressListener(listener);
    if (m_stageMaker)
        suite->setStageMaker(m_stageMaker);
    suite->enableCommandEncryption(boost::make_shared<AESEncryptor>());

    // Recorded before the start, so the collection loop waits on candidates in the order they were
    // started.
    m_candidateSuites.push_back(Candidate{entry, suite, listener});
    suite->startNextStage();
}

void ServerSelection::run()
{
    logSelectionEvent("serverSelectionStart");
    SuiteClock clock(SuiteClock::Monotonic, boost::make_shared<Posix::SystemClock>());
    const int64_t start = clock.now();
    // Resetting the result keeps a second call of run() from carrying an earlier run's entries.
    m_result = ServerSelectionResult();
    m_result.timestamp = currentIsoTime();

    m_candidates = pickCandidates(m_configuration->serverList(), m_settings.serverCount, &m_result.untried);
    m_result.candidateLimit = m_settings.serverCount;
    if (m_listener)
        m_listener->onSelectionStart(static_cast<int>(m_candidates.size()));

    // One bound, derived from the candidate stage, serves both for each permit wait and for each
    // result wait.
    const long long waitMicros = stageWaitMicros(candidateStage(m_settings));
    for (const ServerEntry& entry : m_candidates) {
        // Each start takes a permit, and completion or error of an earlier candidate returns one.
        // With maxConcurrency 2, the third candidate waits until one of the first two reports.
        if (m_concurrency->timedWait(waitMicros) != 0) {
            // A running candidate that never reports keeps its permit; the
            // others are measured all the same.
            AVEMO_LOG(LogWarning, "No concurrency permit for server %d; starting it anyway", entry.id);
        }
        startCandidate(entry);
    }

    for (const Candidate& candidate : m_candidateSuites) {
        // Waits run one after another, so a slow candidate delays collecting the later ones, while
        // their results are recorded on their own threads meanwhile.
        candidate.listener->waitForResult(
            waitMicros, Error(0, "Latency test failed",
                              Error(21, "No result from the latency test", Error(21, timedOutAfter(waitMicros)))));
        PingDetails details = candidate.listener->pingDetails();
        const bool success = candidate.listener->succeeded();
        if (m_listener) {
            if (success)
                m_listener->onServerLatency(candidate.entry, candidate.listener->lastReading().latency);
            else
                m_listener->onServerFailed(candidate.entry, details.error);
        }
        details.server = candidate.entry;
        details.success = success;
        m_result.pingDetails.push_back(details);
    }

    rankPingDetails(m_result.pingDetails);
    // After ranking, closestServers takes entries in ranked order up to the first failed one.
    for (const PingDetails& details : m_result.pingDetails) {
        if (!details.success)
            break;
        m_result.closestServers.push_back(details.server);
    }
    m_result.elapsed = (clock.now() - start) / 1000;
    m_configuration->setServerSelectionResult(m_result);

    // Without a selection listener the result is still stored; only the notifications and the end
    // events are skipped.
    if (!m_listener)
        return;
    if (!m_result.closestServers.empty()) {
        m_listener->onSelectionComplete(m_configuration);
        logSelectionEvent("serverSelectionEnd");
    } else {
        m_listener->onSelectionFailed(m_result);
        logSelectionEvent("serverSelectionFail");
    }
}

} // namespace Avemo
