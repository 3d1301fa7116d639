#include "suite/ThreadedStage.h"

#include "suite/stages/StageCpuMetrics.h"
#include "suite/stages/StageDownloadTCP.h"
#include "suite/stages/StageLatency.h"
#include "suite/stages/StageLoadedLatency.h"
#include "suite/stages/StageMetadata.h"
#include "suite/stages/StagePacketLoss.h"
#include "suite/stages/StagePrimerTCP.h"
#include "suite/stages/StageTraceroute.h"
#include "suite/stages/StageUploadTCP.h"
#include "suite/stats/LatencyStats.h"
#include "suite/stats/ThroughputStats.h"

#include "suite/IntervalTimer.h"
#include "suite/Logger.h"
#include "suite/ScopedLock.h"
#include "suite/ServerUploadFigure.h"
#include "suite/StartThread.h"
#include "suite/TimeHelpers.h"

#include <boost/make_shared.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Avemo {

namespace {

// What the stage objects that run beside the counted connections (server
// upload statistics, CPU metrics, loaded latency) report through. Their
// progress and information pass on; their completions and errors do not,
// since they neither end nor fail the stage they accompany.
class CompanionListener : public IProgressListener {
public:
    explicit CompanionListener(boost::weak_ptr<IProgressListener> target) : m_target(std::move(target)) {}

    void onProgress(const boost::shared_ptr<Suite>& suite, const Reading& reading) override
    {
        if (auto target = m_target.lock())
            target->onProgress(suite, reading);
    }
    void onStageComplete(const boost::shared_ptr<Suite>&, const Reading&) override {}
    void onError(const boost::shared_ptr<Suite>&, const Error& error) override
    {
        AVEMO_LOG(LogWarning, "Companion measurement failed: %s", error.message().c_str());
    }
    void onInvalidTimestamp(const boost::shared_ptr<Suite>& suite,
                            const boost::shared_ptr<InvalidTimestampNotice>& notice) override
    {
        if (auto target = m_target.lock())
            target->onInvalidTimestamp(suite, notice);
    }
    void onConnectionInfo(const boost::shared_ptr<Suite>& suite, const std::string& remoteIp,
                          const NetworkInfo& info) override
    {
        if (auto target = m_target.lock())
            target->onConnectionInfo(suite, remoteIp, info);
    }
    void onServerVersion(const boost::shared_ptr<Suite>& suite, int major, int minor, int patch,
                         const std::string& build) override
    {
        if (auto target = m_target.lock())
            target->onServerVersion(suite, major, minor, patch, build);
    }
    void onCpuMetrics(const CpuUsageSample& sample) override
    {
        if (auto target = m_target.lock())
            target->onCpuMetrics(sample);
    }

private:
    boost::weak_ptr<IProgressListener> m_target;
};

boost::shared_ptr<ThroughputCalculator> makeCalculator(Suite& suite, const Config::Stage& config,
                                                       uint8_t connectionCount, uint32_t stageType,
                                                       uint32_t measuredBy)
{
    auto stableStop = boost::make_shared<StableStop>(suite.config().dynamicSettings().stableStop);
    auto calculator = boost::make_shared<ThroughputCalculator>(
        *suite.threadFactory(), suite.clock(), stableStop, config.maxBytesPerConnection, config.testDurationSeconds,
        config.minTestDurationSeconds, connectionCount, stageType, config.isConnectionRecordingEnabled,
        config.connectionRecordingIntervalMs, measuredBy);
    calculator->setEstimator(config.isSuperSpeedEnabled);
    if (config.samplesPerStage != 0)
        calculator->setSampleRate(config.samplesPerStage);
    return calculator;
}

uint8_t asConnectionCount(uint32_t n) { return static_cast<uint8_t>(n > 255 ? 255 : n); }

} // namespace

ThreadedStage::ThreadedStage(const boost::shared_ptr<Suite>& suite, const Config::Stage& config,
                             boost::shared_ptr<ConnectionResolver> initialStrategy,
                             boost::shared_ptr<ConnectionResolver> scaledStrategy,
                             boost::shared_ptr<EngineStats::SuiteStats> suiteStats)
    : BaseStage(suite, config,
                makeCalculator(*suite, config, config.threadCount, static_cast<uint32_t>(config.type),
                               Reading::MeasuredByClient)),
      m_initialStrategy(std::move(initialStrategy)),
      m_scaledStrategy(std::move(scaledStrategy)),
      m_lock(suite->threadFactory()->createLock()),
      m_stableStopEnabled(suite->config().dynamicSettings().stableStop.isEnabled),
      m_scaling(config.type == Config::StageType::Upload ? suite->config().dynamicSettings().upload
                                                         : suite->config().dynamicSettings().download),
      m_suiteStats(std::move(suiteStats))
{
}

ThreadedStage::~ThreadedStage() = default;

Suite::StageMaker ThreadedStage::maker(boost::shared_ptr<EngineStats::SuiteStats> suiteStats)
{
    return [suiteStats](const boost::shared_ptr<Suite>& suite, const Config::Stage& stage,
                        const boost::shared_ptr<ConnectionResolver>& initial,
                        const boost::shared_ptr<ConnectionResolver>& scaled) -> boost::shared_ptr<RunningStage> {
        return boost::make_shared<ThreadedStage>(suite, stage, initial, scaled, suiteStats);
    };
}

bool ThreadedStage::isTransfer() const
{
    return m_config.type == Config::StageType::Download || m_config.type == Config::StageType::Upload;
}

const boost::shared_ptr<ConnectionResolver>& ThreadedStage::strategyFor(ConnectionScope scope) const
{
    return scope == ConnectionScope::initial ? m_initialStrategy : m_scaledStrategy;
}

boost::shared_ptr<IProgressListener> ThreadedStage::listener() { return m_suite->progressListener(); }

boost::shared_ptr<BaseStage> ThreadedStage::createStage(const Config::Stage& config,
                                                        const boost::shared_ptr<ThroughputCalculator>& calculator,
                                                        ConnectionScope scope,
                                                        const boost::shared_ptr<IProgressListener>& listener)
{
    const boost::shared_ptr<ConnectionResolver>& resolver = strategyFor(scope);
    const boost::weak_ptr<IProgressListener> reportTo(listener);
    // Each counted connection keeps its own record in the stage's statistics.
    auto connectionStats = [this]() -> boost::shared_ptr<EngineStats::ConnectionStats> {
        auto throughput = boost::dynamic_pointer_cast<EngineStats::ThroughputStats>(m_stageStats);
        return throughput ? throughput->newConnection() : boost::shared_ptr<EngineStats::ConnectionStats>();
    };
    switch (config.type) {
    case Config::StageType::Latency:
        return boost::make_shared<StageLatency>(m_suite, config,
                                                boost::dynamic_pointer_cast<EngineStats::LatencyStats>(m_stageStats),
                                                resolver, calculator, reportTo);
    case Config::StageType::Primer:
        return boost::make_shared<StagePrimerTCP>(m_suite, config, calculator, connectionStats(), resolver, reportTo);
    case Config::StageType::Download:
        return boost::make_shared<StageDownloadTCP>(m_suite, config, calculator, connectionStats(), resolver,
                                                    reportTo);
    case Config::StageType::Upload:
        return boost::make_shared<StageUploadTCP>(m_suite, config, calculator, connectionStats(), resolver, reportTo);
    case Config::StageType::Metadata:
        return boost::make_shared<StageMetadata>(m_suite, config, calculator, resolver, reportTo);
    case Config::StageType::LoadedLatency:
        return boost::make_shared<StageLoadedLatency>(m_suite, config, calculator, resolver, reportTo, m_config.type);
    case Config::StageType::Traceroute:
        return boost::make_shared<StageTraceroute>(m_suite, config, resolver, calculator, reportTo);
    case Config::StageType::CpuMetrics:
        // Its samples go out under this stage's lock: serialised with the
        // stage's other events, and none once the stage has ended.
        return boost::make_shared<StageCpuMetrics>(m_suite, config, m_stageStats, resolver, calculator, reportTo,
                                                   m_lock);
    case Config::StageType::PacketLoss:
        return boost::make_shared<StagePacketLoss>(m_suite, config, calculator, resolver, reportTo);
    default:
        // A kind this program does not run fails the stage as unconfigured.
        return boost::shared_ptr<BaseStage>();
    }
}

void ThreadedStage::start()
{
    ScopedLock guard(m_lock);
    if (m_started)
        return;
    const int32_t type = m_config.type;
    if (m_suiteStats) {
        if (type == Config::StageType::Latency)
            m_stageStats = m_suiteStats->createLatencyStats(type);
        else if (type == Config::StageType::Primer || isTransfer())
            m_stageStats = m_suiteStats->createThroughputStats(type);
    }
    m_started = true;
    // The suite only watches its running stage and the stage objects only
    // watch their listener: until it ends, the stage holds itself.
    m_self = shared_from_this();
    m_startTimes = m_suite->clock()->nowPair();
    // The monitor reads what the kernel moved on each connection; the
    // connections are told before they start.
    m_meterByMonitor = type != Config::StageType::Latency && type != Config::StageType::PacketLoss;
    m_companionListener = boost::make_shared<CompanionListener>(boost::weak_ptr<IProgressListener>(
        boost::static_pointer_cast<IProgressListener>(shared_from_this())));
    m_suiteCompanionListener = boost::make_shared<CompanionListener>(listener());

    for (unsigned i = 0; i < m_config.threadCount && !m_ended; ++i) {
        if (!startWorker(ConnectionScope::initial) && !m_ended) {
            // Reported once, however many connections were asked for.
            fail(Error(UnconfiguredStageCode, "Unconfigured stage"));
        }
    }
    if (m_ended)
        return;

    if (type == Config::StageType::Upload && m_config.isServerUploadEnabled)
        startServerUploadStats();
    if (isTransfer() && m_config.withCpuMetrics)
        startCpuMetrics();
    if (type != Config::StageType::Latency && type != Config::StageType::PacketLoss) {
        m_monitorThread = startThread(*m_suite->threadFactory(), shared_from_this());
        if (!m_monitorThread) {
            AVEMO_LOG(LogWarning, "Cannot start the monitor of stage type %d; workers report progress", type);
            // Nobody else reads the connections' counts: each reads its own.
            m_meterByMonitor = false;
            for (const auto& connection : m_metered)
                connection->setMeterReadByMonitor(false);
        }
    }
    if (isTransfer() && m_suite->config().loadedLatencySettings().enableTcp)
        startLoadedLatency();
}

void ThreadedStage::setConnectionCount()
{
    m_connectionCount = asConnectionCount(m_activeConnections);
    m_throughputCalculator->setConnectionCount(m_connectionCount);
    if (m_serverCalculator)
        m_serverCalculator->setConnectionCount(m_connectionCount);
}

bool ThreadedStage::startWorker(ConnectionScope scope)
{
    boost::shared_ptr<BaseStage> worker =
        createStage(m_config, m_throughputCalculator, scope, boost::static_pointer_cast<IProgressListener>(shared_from_this()));
    if (!worker)
        return false;
    m_workers.push_back(worker);
    if (isTransfer()) {
        if (const boost::shared_ptr<Stage> connection = boost::dynamic_pointer_cast<Stage>(worker)) {
            connection->setMeterReadByMonitor(m_meterByMonitor);
            m_metered.push_back(connection);
            m_moved.reserve(m_metered.size());
            m_movedBy.reserve(m_metered.size());
        }
    }
    ++m_activeConnections;
    setConnectionCount();
    if (!startThread(*m_suite->threadFactory(), worker)) {
        // A connection that cannot run has failed like one that cannot connect.
        AVEMO_LOG(LogWarning, "Cannot start a connection thread for stage type %d", m_config.type);
        onError(m_suite, Error::fromErrno(EAGAIN));
    }
    return true;
}

bool ThreadedStage::startCompanion(const Config::Stage& config,
                                   const boost::shared_ptr<ThroughputCalculator>& calculator,
                                   const boost::shared_ptr<IProgressListener>& listener)
{
    boost::shared_ptr<BaseStage> companion = createStage(config, calculator, ConnectionScope::initial, listener);
    if (!companion)
        return false;
    m_workers.push_back(companion);
    if (!startThread(*m_suite->threadFactory(), companion)) {
        AVEMO_LOG(LogWarning, "Cannot start a companion of stage type %d", m_config.type);
        return false;
    }
    return true;
}

void ThreadedStage::startServerUploadStats()
{
    Config::Stage metadata = m_config;
    metadata.type = Config::StageType::Metadata;
    m_serverCalculator = makeCalculator(*m_suite, m_config, asConnectionCount(m_activeConnections),
                                        Config::StageType::Metadata, Reading::MeasuredByServer);
    startCompanion(metadata, m_serverCalculator, m_companionListener);
}

void ThreadedStage::startCpuMetrics()
{
    Config::Stage cpu = m_config;
    cpu.type = Config::StageType::CpuMetrics;
    startCompanion(cpu, m_throughputCalculator, m_suiteCompanionListener);
}

void ThreadedStage::startLoadedLatency()
{
    Config::Stage loaded = m_config;
    loaded.type = Config::StageType::LoadedLatency;
    startCompanion(loaded, m_throughputCalculator, m_suiteCompanionListener);
}

void ThreadedStage::run()
{
    IntervalTimer timer(m_suite->clock(), m_suite->config().measurementIntervalMicros());
    while (!allWorkersDone()) {
        tick();
        timer.wait();
    }
}

bool ThreadedStage::allWorkersDone()
{
    ScopedLock guard(m_lock);
    return m_started && m_activeConnections == 0;
}

void ThreadedStage::tick()
{
    ScopedLock guard(m_lock);
    // A tick that waited for the lock while the last worker ended the stage
    // must deliver nothing.
    if (m_ended || !m_started)
        return;
    boost::shared_ptr<IProgressListener> target = listener();
    const bool metered = meterConnections(target);
    const bool clientActive = m_throughputCalculator->isStarted();
    const bool serverActive = m_serverCalculator && m_serverCalculator->isStarted();
    if (!clientActive && !serverActive)
        return;

    // Updated at the time each calculator reads under its own lock (0):
    // a time read here could be overtaken by a connection's report. The
    // connections' counts updated the client's already.
    if (clientActive && !metered) {
        boost::shared_ptr<InvalidTimestampNotice> notice = m_throughputCalculator->update(0, false);
        if (notice && target)
            target->onInvalidTimestamp(m_suite, notice);
    }
    if (m_serverCalculator && !m_config.isClientPrimaryMeasureMethod) {
        if (serverActive)
            m_serverCalculator->update(0, true);
        else
            m_serverCalculator->setStartTime(m_throughputCalculator->startTime());
    }

    Reading reading = buildReading();
    if (reading.progress == 1.0) {
        closeAll();
        finish(buildFinalReading());
        return;
    }
    if (target && progressDue(m_suite->clock()->now()))
        target->onProgress(m_suite, reading);
    if (allWorkersDone())
        return;
    if (m_stableStopEnabled && reading.snapshot.valid) {
        m_throughputCalculator->markStopped();
        if (m_serverCalculator)
            m_serverCalculator->markStopped();
        closeAll();
        finish(buildFinalReading());
        return;
    }
    scaleConnections(reading);
}

bool ThreadedStage::meterConnections(const boost::shared_ptr<IProgressListener>& target)
{
    if (m_metered.empty() || !m_meterByMonitor)
        return false;
    const int64_t now = m_suite->clock()->now();
    m_moved.clear();
    m_movedBy.clear();
    // Once the measurement runs, a connection that joins it counts from its
    // first tick: its warm-up would leave out bytes the link carried while
    // the stage's clock ran.
    const bool measuring = m_throughputCalculator->isStarted();
    int64_t moved = 0;
    for (bool starting : {false, true}) {
        if (starting) {
            // The measurement starts with the first bytes that move: a stage
            // whose connections never see a byte fails by their time-out,
            // never ends with nothing measured. Its first tick starts every
            // connection's count with it.
            if (measuring || moved == 0)
                break;
        }
        for (size_t i = 0; i < m_metered.size(); ++i) {
            if (starting && std::find(m_movedBy.begin(), m_movedBy.end(), i) != m_movedBy.end())
                continue;
            const TransferMeter::Taken taken = m_metered[i]->meter().take(now, measuring || starting);
            if (!taken.counting)
                continue;
            m_moved.push_back(ThroughputCalculator::ConnectionBytes{taken.threadId, taken.bytes});
            m_movedBy.push_back(i);
            moved += taken.bytes;
        }
    }
    // The counts were read at now; they hold what moved since the last read.
    const int64_t since = m_lastMeterTime;
    m_lastMeterTime = now;
    if (m_moved.empty() || (!measuring && moved == 0))
        return false;
    const ThroughputCalculator::AddResult added = m_throughputCalculator->addConnectionBytes(m_moved, since);
    if (added.notice && target)
        target->onInvalidTimestamp(m_suite, added.notice);
    if (added.ok)
        for (size_t k = 0; k < m_moved.size(); ++k)
            m_metered[m_movedBy[k]]->recordMoved(added.reading.elapsed, m_moved[k].bytes);
    return true;
}

int64_t ThreadedStage::uploadSentBytes() const
{
    if (m_config.type != Config::StageType::Upload || m_metered.empty())
        return -1;
    int64_t sent = 0;
    for (const auto& connection : m_metered) {
        const int64_t own = connection->sentBytes();
        if (own < 0)
            return -1;
        sent += own;
    }
    return sent;
}

bool ThreadedStage::uploadCountedAsAcknowledged() const
{
    for (const auto& connection : m_metered)
        if (connection->countedByItsOwnCalls())
            return false;
    return true;
}

bool ThreadedStage::progressDue(int64_t now)
{
    const Config::Suite& config = m_suite->config();
    const int64_t cadence = config.measurementIntervalMicros();
    const int64_t interval = config.progressIntervalMicros();
    if (interval <= cadence)
        return true;
    // On a fixed grid, so that the reports keep their rate; a tick up to
    // half a tick early counts as on time.
    if (m_nextProgressReport != 0 && now + cadence / 2 < m_nextProgressReport)
        return false;
    const bool behind = m_nextProgressReport == 0 || now >= m_nextProgressReport + interval;
    m_nextProgressReport = behind ? now + interval : m_nextProgressReport + interval;
    return true;
}

Reading ThreadedStage::buildFinalReading()
{
    ScopedLock guard(m_lock);
    m_judgingStageEnd = true;
    Reading reading = buildReading();
    m_judgingStageEnd = false;
    return reading;
}

Reading ThreadedStage::buildReading()
{
    ScopedLock guard(m_lock);
    Reading reading = m_throughputCalculator->reading();
    reading.startMonotonic = m_startTimes.first;
    reading.startWallClock = m_startTimes.second;
    if (m_serverCalculator) {
        Reading server = m_serverCalculator->reading();
        server.startMonotonic = m_startTimes.first;
        server.startWallClock = m_startTimes.second;
        if (serverFigureStands(server, reading)) {
            if (!m_config.isClientPrimaryMeasureMethod) {
                server.setCompanion(reading);
                server.packetsSent = reading.packetsSent;
                server.packetsReceived = reading.packetsReceived;
                server.packetsDuplicated = reading.packetsDuplicated;
                server.maxPacketId = reading.maxPacketId;
                server.stageType = reading.stageType;
                reading = server;
            } else {
                reading.setCompanion(server);
            }
        }
    }
    if (m_stageStats && (m_stageStats->connectionStatsFlag() || reading.isFinal())) {
        reading.servers = m_stageStats->servers();
        m_stageStats->setConnectionStatsFlag(false);
    }
    return reading;
}

bool ThreadedStage::serverFigureStands(const Reading& server, const Reading& client)
{
    if (m_serverVerdict == ServerUploadVerdict::AboveSent)
        return false; // given up for the rest of the stage
    // Judged at the time up to which the client's count measured: a stage
    // that ended in a stop of the process keeps its figures of before the
    // stop, and the server's totals read after it say nothing of them.
    const int64_t clientStart = m_throughputCalculator->startTime();
    const int64_t measuredUntil = clientStart > 0 ? clientStart + client.elapsed : m_suite->clock()->now();
    m_serverVerdict = judgeServerUploadFigure(
        server, m_serverCalculator->lastTotalTime(), client, uploadSentBytes(), measuredUntil,
        StageMetadata::silenceLimitMicros(m_suite->config().measurementIntervalMicros()),
        m_judgingStageEnd || client.isFinal() || server.isFinal(), uploadCountedAsAcknowledged());
    if (m_serverVerdict == ServerUploadVerdict::AboveSent) {
        // Not a late or a low count but an impossible one: whatever the
        // server says later is not a measurement of these bytes either.
        m_serverCalculator->abandon();
        return false;
    }
    return m_serverVerdict == ServerUploadVerdict::Stands;
}

void ThreadedStage::onProgress(const boost::shared_ptr<Suite>& suite, const Reading& reading)
{
    ScopedLock guard(m_lock);
    if (m_monitorThread || m_ended)
        return; // the monitor reports progress
    if (auto target = listener())
        target->onProgress(suite, reading);
}

void ThreadedStage::onStageComplete(const boost::shared_ptr<Suite>&, const Reading& reading)
{
    ScopedLock guard(m_lock);
    if (m_ended || m_activeConnections == 0)
        return;
    if (--m_activeConnections > 0)
        return;
    const int32_t type = m_config.type;
    if (type == Config::StageType::Download || type == Config::StageType::Upload ||
        type == Config::StageType::Metadata)
        finish(buildFinalReading());
    else
        finish(reading);
}

void ThreadedStage::onError(const boost::shared_ptr<Suite>&, const Error& error)
{
    ScopedLock guard(m_lock);
    if (m_ended || m_activeConnections == 0)
        return;
    --m_activeConnections;
    m_throughputCalculator->recordFailure();
    const uint16_t failures = m_throughputCalculator->failureCount();
    if (isTransfer() && failures <= m_connectionCount) {
        AVEMO_LOG(LogInfo, "Connection %d failed. Added connection and continuing test.", static_cast<int>(failures));
        if (startWorker(ConnectionScope::scaled) || m_ended || m_activeConnections > 0)
            return;
        // Nothing left to carry the stage: it would wait forever.
    }
    fail(error);
}

void ThreadedStage::fail(const Error& error)
{
    if (m_ended)
        return;
    m_ended = true;
    boost::shared_ptr<ThreadedStage> keep = shared_from_this();
    m_error = error;
    if (auto target = listener())
        target->onError(m_suite, error);
    // Companions too (CPU samples, server statistics): nothing measures on
    // beside a failed stage. This also lets go of the stage's hold on
    // itself; `keep` holds it to the end of this call.
    closeAll();
    m_suite->onStageFinished();
}

int64_t ThreadedStage::uploadNeverAnswered(const Reading& reading) const
{
    if (m_config.type != Config::StageType::Upload || reading.bandwidth > 0)
        return -1;
    int64_t longest = -1;
    const int64_t now = m_suite->clock()->now();
    for (const auto& worker : m_workers) {
        const auto upload = boost::dynamic_pointer_cast<StageUploadTCP>(worker);
        if (upload && upload->isAwaitingReply())
            longest = std::max<int64_t>(longest, std::max<int64_t>(now - upload->awaitingSince(), 0));
    }
    return longest;
}

void ThreadedStage::finish(const Reading& reading)
{
    ScopedLock guard(m_lock);
    if (m_ended)
        return;
    const int64_t unanswered = uploadNeverAnswered(reading);
    if (unanswered >= 0) {
        // Its connections sent whole requests and then waited for replies
        // that never came: the stage ended before their time-out would have
        // failed them, and a figure of nothing moving is no measurement. The
        // user reads how long the longest of them waited.
        fail(Error(4, "Cannot read: ",
                   Error(25, ETIMEDOUT,
                         timedOutAfter(unanswered) + ": no reply to the upload request (" + std::strerror(ETIMEDOUT) +
                             ")")));
        return;
    }
    m_ended = true;
    boost::shared_ptr<ThreadedStage> keep = shared_from_this();
    // Said once, for the figure that stands at the end: on the way there a
    // figure may be refused only while the stage is young.
    if (const char* refusal = serverUploadWarning(m_serverVerdict); *refusal)
        AVEMO_LOG(LogWarning, "%s", refusal);
    if (m_serverCalculator && m_serverCalculator->lastTotalTime() > 0) {
        // The two counts the server's figure was judged on.
        const Reading server = m_serverCalculator->reading();
        const Reading client = m_throughputCalculator->reading();
        AVEMO_LOG(LogInfo,
                  "Upload by the server: %lld B/s (average %lld) over %lld us from %lld us after the client's "
                  "start; by the client: %lld B/s (average %lld) over %lld us",
                  static_cast<long long>(server.bandwidth), static_cast<long long>(server.averageSpeed),
                  static_cast<long long>(server.elapsed),
                  static_cast<long long>(m_serverCalculator->lastTotalTime() - server.elapsed -
                                         m_throughputCalculator->startTime()),
                  static_cast<long long>(client.bandwidth), static_cast<long long>(client.averageSpeed),
                  static_cast<long long>(client.elapsed));
    }
    if (reading.measuredBy == Reading::MeasuredByServer && reading.companion && reading.companion->progress < 1.0)
        m_throughputCalculator->markStopped();
    // Whatever still runs beside the ended stage (companions, connections
    // that outlived it) stops here rather than measuring on.
    closeAll();
    m_suite->storeReading(reading);
    m_suite->onStageFinished();
    if (auto target = listener())
        target->onStageComplete(m_suite, reading);
}

void ThreadedStage::scaleConnections(const Reading& reading)
{
    if (!m_scaling.isScalingEnabled || reading.progress > 0.5)
        return;
    if (reading.elapsed < (m_lastScalingStep + 1) * ScalingStepMicros)
        return;
    m_lastScalingStep = reading.elapsed / ScalingStepMicros;
    if (!isTransfer())
        return;
    const std::pair<bool, Reading> latency = m_suite->readingFor(Config::StageType::Latency);
    if (!latency.first || !m_scaling.isEnabled(latency.second.latency))
        return;
    const uint32_t desired = m_scaling.connectionCount(reading.bandwidth, latency.second.latency);
    if (desired <= m_activeConnections)
        return;
    const uint32_t add = std::min<uint32_t>(desired - m_activeConnections, m_scaling.maxConnections);
    for (uint32_t i = 0; i < add && !m_ended; ++i)
        startWorker(ConnectionScope::scaled);
}

void ThreadedStage::closeAll()
{
    boost::shared_ptr<ThreadedStage> self; // released last, after the lock
    ScopedLock guard(m_lock);
    for (const auto& worker : m_workers)
        worker->close();
    m_activeConnections = 0;
    self.swap(m_self);
}

void ThreadedStage::stopAll()
{
    boost::shared_ptr<ThreadedStage> self;
    ScopedLock guard(m_lock);
    for (const auto& worker : m_workers)
        worker->stop();
    m_activeConnections = 0;
    self.swap(m_self);
}

void ThreadedStage::onInvalidTimestamp(const boost::shared_ptr<Suite>& suite,
                                       const boost::shared_ptr<InvalidTimestampNotice>& notice)
{
    ScopedLock guard(m_lock);
    if (auto target = listener())
        target->onInvalidTimestamp(suite, notice);
}

void ThreadedStage::onConnectionInfo(const boost::shared_ptr<Suite>& suite, const std::string& remoteIp,
                                     const NetworkInfo& info)
{
    ScopedLock guard(m_lock);
    if (auto target = listener())
        target->onConnectionInfo(suite, remoteIp, info);
}

void ThreadedStage::onServerVersion(const boost::shared_ptr<Suite>& suite, int major, int minor, int patch,
                                    const std::string& build)
{
    if (auto target = listener())
        target->onServerVersion(suite, major, minor, patch, build);
}

} // namespace Avemo
