/*
 * Runs one TCP-protocol suite. runTCPTests builds the suite configuration, wraps a
 * ProgressListener in a smoothing listener, arms the first stage's time bound and starts the first
 * stage. The main thread then waits on a semaphore. The engine calls back into ProgressListener,
 * which forwards readings to the writer, stores each stage's final reading in the result and
 * starts the next stage from the previous one's completion; the last completion posts the
 * semaphore. A mutex-guarded deadline, shared by the engine thread and the waiting main thread,
 * lets whichever ends the run first (a stage error or the overdue check) do so alone.
 */
#include "cli/TCPTest.h"

#include "suite/AESEncryptor.h"
#include "suite/Logger.h"
#include "suite/SmoothingProgressListener.h"
#include "suite/StageWaitBound.h"
#include "suite/Suite.h"
#include "suite/TimeHelpers.h"
#include "suite/stats/SuiteStats.h"
#include "suite/config/Stage.h"

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Avemo::Kestrun {

namespace {
// A one-second smoothing window is used only for writers that want smoothed progress; otherwise 0
// is passed.
constexpr int64_t SmoothingMaxDurationMicros = 1000000;
constexpr double SmoothingJitterPercent = 0.05;
// How often the main thread looks at the running stage's allowance, and
// how late a look may come before the time between counts as the process
// having been stopped (Ctrl-Z), which is no stage's time.
constexpr long long EndCheckMicros = 250000;
constexpr int64_t StoppedGapMicros = 2000000;

// The code of a failure of a stage of this type.
int stageErrorCode(uint32_t type)
{
    using Avemo::Config::StageType;
    // Download, upload, packet-loss and traceroute stages each get their own code; any other type,
    // latency included, gets 1.
    switch (type) {
    case StageType::Download: return 3;
    case StageType::Upload: return 4;
    case StageType::PacketLoss: return 5;
    case StageType::Traceroute: return 6;
    default: return 1;
    }
}
} // namespace

namespace TCPTest {

// The default exitProcess calls std::exit from whichever thread reports the error, so that
// thread's stack is not unwound.
ProgressListener::ProgressListener(boost::shared_ptr<IEventListener> writer, TestResult* result,
                                   boost::shared_ptr<Avemo::ISemaphore> testEnd)
    : exitProcess([](int status) { std::exit(status); }), m_writer(std::move(writer)), m_result(result),
      m_testEnd(std::move(testEnd))
{
}

void storeFinalReading(TestResult& result, const Avemo::Reading& reading)
{
    using Avemo::Config::StageType;
    switch (reading.stageType) {
    case StageType::Latency: {
        StageResult& latency = result.latency;
        // The reading's values are divided by 1000 to give the milliseconds StageResult holds, so
        // 23456 becomes 23.456. Only these fields are set here; the latency stage's speed and
        // bytes keep their previous values.
        latency.latency = reading.latency / 1000.0;
        latency.jitter = reading.jitter / 1000.0;
        latency.duration = reading.elapsed;
        latency.startTime = reading.startTimestamp();
        latency.endTime = reading.endTimestamp();
        break;
    }
    case StageType::Download:
        result.download = StageResult(reading);
        // Both download and upload copy the packet-loss counters, so the later upload reading
        // overwrites the download's.
        result.packetLoss.copyFrom(reading);
        break;
    case StageType::Upload: {
        // The raw measuredBy value is stored. upload() picks clientUpload only when this equals
        // ClientUpload, and any other value selects serverUpload.
        result.uploadMethod = static_cast<int>(reading.measuredBy);
        const bool byClient = reading.measuredBy == Avemo::Reading::MeasuredByClient;
        StageResult& primary = byClient ? result.clientUpload : result.serverUpload;
        StageResult& secondary = byClient ? result.serverUpload : result.clientUpload;
        primary = StageResult(reading);
        // Without a companion reading, the other upload record keeps whatever it held before.
        if (reading.companion)
            secondary = StageResult(*reading.companion);
        result.packetLoss.copyFrom(reading);
        break;
    }
    default:
        break;
    }
}

void ProgressListener::onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading)
{
    if (m_writer)
        m_writer->onProgress(reading);
}

void ProgressListener::onStageComplete(const boost::shared_ptr<Avemo::Suite>& suite, const Avemo::Reading& reading)
{
    const size_t next = suite->currentStageIndex() + 1;
    const auto& stages = suite->config().stages();
    // The next stage's bound is armed before anything is stored. A false return means the run is
    // already being ended, so this completion is dropped and no further stage starts. After the
    // last stage, a null pointer disarms the bound.
    if (!armStage(next < stages.size() ? &stages[next] : nullptr, suite->clock()->now()))
        return;
    if (m_result)
        storeFinalReading(*m_result, reading);
    if (m_writer)
        m_writer->onStageComplete(reading);
    // More stages remain, so the engine is asked to start the next one and the main thread keeps
    // waiting.
    if (suite->currentStageIndex() + 1 != suite->config().stages().size()) {
        suite->startNextStage();
        return;
    }
    if (m_result && m_suiteStats)
        m_result->suiteStats = m_suiteStats;
    // Wakes the main thread's timedWait with success, so runTCPTests goes on to the end-of-run
    // network data.
    m_testEnd->post();
}

void ProgressListener::onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error)
{
    // A second error, or an error after the overdue check has claimed the end, is dropped
    // silently.
    if (!claimEnd())
        return;
    if (m_writer)
        m_writer->onError(error.describe(), error);
    exitProcess(2);
}

bool ProgressListener::armStage(const Avemo::Config::Stage* stage, int64_t nowMicros)
{
    std::lock_guard<std::mutex> guard(m_endMutex);
    if (m_ending)
        return false;
    // A null stage leaves the allowance at 0 and the deadline at Disarmed, which endIfOverdue's
    // comparison never reaches.
    m_allowance = stage ? stageWaitMicros(*stage) : 0;
    m_deadline = stage ? nowMicros + m_allowance : Disarmed;
    m_stageType = stage ? stage->type : 0;
    return true;
}

void ProgressListener::postponeEnd(int64_t micros)
{
    std::lock_guard<std::mutex> guard(m_endMutex);
    if (m_deadline != Disarmed)
        m_deadline = micros < Disarmed - m_deadline ? m_deadline + micros : Disarmed - 1;
}

bool ProgressListener::claimEnd()
{
    std::lock_guard<std::mutex> guard(m_endMutex);
    const bool first = !m_ending;
    m_ending = true;
    return first;
}

bool ProgressListener::endIfOverdue(int64_t nowMicros)
{
    uint32_t type = 0;
    int64_t allowance = 0;
    {
        std::lock_guard<std::mutex> guard(m_endMutex);
        // The values are copied out under the lock, and onError is called after the lock is
        // released, because onError takes the same non-recursive mutex in claimEnd.
        if (m_ending || nowMicros < m_deadline)
            return false;
        type = m_stageType;
        allowance = m_allowance;
    }
    // What a read that waits past its time-out reports, with the time the
    // stage was given.
    onError(nullptr, Avemo::Error(stageErrorCode(type), "Cannot read: ",
                                  Avemo::Error(25, ETIMEDOUT,
                                               Avemo::timedOutAfter(allowance) + ": the stage did not end (" +
                                                   std::strerror(ETIMEDOUT) + ")")));
    // Returns true even when a concurrent stage error won claimEnd, since that error is ending the
    // run instead.
    return true;
}

void ProgressListener::onConnectionInfo(const boost::shared_ptr<Avemo::Suite>&, const std::string& remoteIp,
                                        const Avemo::NetworkInfo& info)
{
    if (m_result) {
        // The server address stored here is what runTCPTests later uses to look up the local
        // interface.
        m_result->start.network = info;
        m_result->config.serverAddress = remoteIp;
    }
    if (m_writer)
        m_writer->onTestStart(remoteIp, info);
}

void ProgressListener::onCpuMetrics(const Avemo::CpuUsageSample& sample)
{
    if (m_writer)
        m_writer->onCpuUsage(sample);
}

} // namespace TCPTest

int runTCPTests(const boost::shared_ptr<IEventListener>& writer, EngineConfiguration& engine, TestResult* result,
                const std::string& runId, const Options& options)
{
    // The count starts at 0, so the main thread's wait blocks until the last stage posts.
    boost::shared_ptr<Avemo::ISemaphore> testEnd = engine.threadFactory()->createSemaphore(0);
    Avemo::Config::Suite config(engine);
    config.setId(runId);
    // CPU sampling is switched on only for download and upload stages.
    if (options.cpuMetrics())
        for (Avemo::Config::Stage& stage : config.stages())
            if (stage.type == Avemo::Config::StageType::Download || stage.type == Avemo::Config::StageType::Upload)
                stage.withCpuMetrics = true;

    boost::shared_ptr<Avemo::Suite> suite = Avemo::Suite::create(engine, config);
    suite->enableCommandEncryption(boost::make_shared<Avemo::AESEncryptor>());
    auto listener = boost::make_shared<TCPTest::ProgressListener>(writer, result, testEnd);
    // The suite's own statistics: the stages record into them, and the
    // loaded-latency and packet-loss measurements are stored there too.
    listener->setSuiteStats(suite->suiteStats());
    // A transfer that stops early on a stable speed ends with its bar
    // climbing to full in the writers that draw one.
    const int64_t smoothingMicros = writer && writer->wantsSmoothedProgress() ? SmoothingMaxDurationMicros : 0;
    suite->setProgressListener(
        boost::make_shared<Avemo::SmoothingProgressListener>(listener, smoothingMicros, SmoothingJitterPercent));

    const Avemo::ServerEntry& server = config.testServer();
    AVEMO_LOG(LogInfo, "Running Kestrun against host:port %s:%d", server.host.c_str(), static_cast<int>(server.port));
    // With no stages configured, a default-constructed stage gives the bound, so the wait below
    // still has a deadline.
    const Avemo::Config::Stage unconfigured;
    // Armed before the first stage starts, because each completion re-arms and a completion could
    // arrive as soon as the stage is running.
    listener->armStage(config.stages().empty() ? &unconfigured : &config.stages().front(), suite->clock()->now());
    suite->startNextStage();
    // Socket and request time-outs end every stage whose peer goes silent;
    // this bound ends the run all the same if a stage's end never comes.
    int64_t lastCheck = suite->clock()->now();
    // A nonzero return means no post arrived, so the bound is checked every EndCheckMicros (250
    // ms).
    while (testEnd->timedWait(EndCheckMicros) != 0) {
        const int64_t now = suite->clock()->now();
        // If the previous look was at 0 and this one comes at 3,000,000 µs after a stop, the 3 s
        // gap exceeds 2 s. The end is then postponed by 2,750,000 µs, which still counts one
        // normal interval as stage time.
        if (now - lastCheck > StoppedGapMicros)
            listener->postponeEnd(now - lastCheck - EndCheckMicros);
        lastCheck = now;
        // An overdue stage returns 2 without filling in the end-of-run network data.
        if (listener->endIfOverdue(now))
            return 2;
    }

    if (result) {
        // The network at the end: the route to the address the test used.
        const Avemo::InterfaceInfo local = suite->localInterfaceInfo(result->config.serverAddress);
        result->end.network.internalIp = local.localIp;
        result->end.network.interfaceName = local.interfaceName;
        result->end.network.macAddress = local.macAddress;
    }
    return 0;
}

} // namespace Avemo::Kestrun
