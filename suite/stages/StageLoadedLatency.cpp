#include "suite/stages/StageLoadedLatency.h"

#include "suite/CommandEncryptor.h"
#include "suite/LineSplitter.h"
#include "suite/Logger.h"
#include "suite/ScopedLock.h"
#include "suite/StartThread.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/SuiteRandom.h"
#include "suite/TransferFlags.h"
#include "suite/config/Stage.h"
#include "suite/stages/PingPairing.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <string>
#include <utility>
#include <vector>

namespace Avemo {

namespace {

using EngineStats::LoadedLatency::MeasurementType;

// One ping per millisecond on average is fifty times the default pace (one
// per 50 ms) and keeps a 15-second stage under 15,000 measurements, about
// a megabyte in the saved result.
constexpr int64_t MinPingSpacingMicros = 1000;
constexpr int32_t MaxPingsPerSecond = 1000;

// Settings made in code may come reversed: they are put in order.
int64_t drawBetween(Suite& suite, int64_t a, int64_t b)
{
    return suiteRandomInt(suite, std::min(a, b), std::max(a, b));
}

} // namespace

// ---------------------------------------------------------------------------
// The reply reader

StageLoadedLatency::TCPLatencyReceiver::TCPLatencyReceiver(boost::weak_ptr<ISocket> socket,
                                                           boost::weak_ptr<StageLoadedLatency> stage,
                                                           bool skipFirstLine)
    : m_socket(std::move(socket)), m_stage(std::move(stage)), m_skipFirstLine(skipFirstLine)
{
}

StageLoadedLatency::TCPLatencyReceiver::~TCPLatencyReceiver() = default;

void StageLoadedLatency::TCPLatencyReceiver::run()
{
    std::vector<uint8_t> buffer(ReplyReadSize, 0);
    LineSplitter lines('\n');
    bool skipLine = m_skipFirstLine;
    // Replies to pings sent before then were out while the process was
    // stopped (the kernel interrupted the reader's wait): see onReplyLine.
    int64_t stoppedBefore = 0;
    for (;;) {
        Outcome<int> got;
        int64_t arrived = 0;
        bool interrupted = false;
        {
            const boost::shared_ptr<ISocket> socket = m_socket.lock();
            if (!socket)
                return;
            // The wait for replies is where a stop of the process finds the
            // reader, and only this wait hears of it from the kernel.
            const int64_t timeout = socket->receiveTimeoutMicros();
            ISocket::InputWait waited;
            if (timeout >= 0 && !socket->hasKeptBytes())
                waited = socket->awaitInput(timeout);
            interrupted = waited.interrupted;
            // (Silent for the whole time-out: what the read would have met.)
            got = waited.ready ? socket->readBuffered(buffer.data(), buffer.size(), false, false)
                               : Outcome<int>::failure(timedOutError(timeout, true));
        }
        const boost::shared_ptr<StageLoadedLatency> stage = m_stage.lock();
        if (!stage)
            return;
        // When the kernel received what was read: the lines it completed
        // arrived then, whenever this thread came to read them.
        if (got.ok && got.value > 0)
            if (const boost::shared_ptr<ISocket> socket = m_socket.lock())
                arrived = socket->arrivedAt([&] { return stage->now(); });
        if (interrupted)
            stoppedBefore = stage->now();
        // A read cut short by close() or stop() is the end of the stage, not
        // a failure of it.
        if (!got.ok) {
            if (!stage->isEnded())
                got.error.logWarning("Loaded latency: cannot read response.");
            return;
        }
        if (got.value <= 0) {
            if (!stage->isEnded())
                AVEMO_LOG(LogWarning, "Loaded latency: Could not read bytes from result");
            return;
        }
        if (!lines.feed(buffer.data(), static_cast<size_t>(got.value))) {
            if (!stage->isEnded())
                AVEMO_LOG(LogWarning, "Loaded latency: reply line too long");
            return;
        }
        // Every complete line at once: a refusal among them answers its own
        // ping and holds up none of the lines behind it.
        while (!lines.empty()) {
            const std::string line = lines.popLine();
            // The rest of a line that came with the greeting.
            if (std::exchange(skipLine, false))
                continue;
            if (stage->onReplyLine(stage->commandEncryptor()->decryptCommand(line, true), arrived, stoppedBefore))
                AVEMO_LOG(LogWarning, "Loaded latency: Protocol error when reading response.");
        }
    }
}

// ---------------------------------------------------------------------------
// The stage

StageLoadedLatency::StageLoadedLatency(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                                       boost::shared_ptr<ThroughputCalculator> calculator,
                                       boost::shared_ptr<ConnectionResolver> resolver,
                                       boost::weak_ptr<IProgressListener> listener, int accompaniedStageType)
    : Stage(std::move(suite), config, std::move(calculator), std::move(resolver), Timestamp(0, 0), false,
            std::move(listener)),
      m_pingLock(m_suite->threadFactory()->createLock()),
      m_lastStamp(0),
      m_maxPings(std::max<int32_t>(1, config.testDurationSeconds) * MaxPingsPerSecond),
      m_clockAnchor(timestamp()),
      m_accompaniedStageType(accompaniedStageType),
      m_greeted(false),
      m_wake(m_suite->threadFactory()->createSemaphore(0))
{
    // The connection inherits the accompanied stage's transfer flags, which
    // leave Nagle's algorithm on: the second and later PINGs of a burst
    // would wait for the first one's reply and be timed with it.
    m_extraTransferFlags = TransferFlags::NoDelay;
}

StageLoadedLatency::~StageLoadedLatency() = default;

int32_t StageLoadedLatency::measurementType() const
{
    return m_accompaniedStageType == Config::StageType::Download ? MeasurementType::TcpDownload
                                                                 : MeasurementType::TcpUpload;
}

void StageLoadedLatency::onError(const Error&) {}

void StageLoadedLatency::run()
{
    m_startTime = timestamp();
    const Error connected = connect();
    if (connected.isError()) {
        if (!isEnded())
            connected.logWarning("Loaded latency: TCP socket could not be initialized");
        return;
    }
    if (isEnded()) {
        // Closed while connecting: the socket came after close() looked.
        if (const boost::shared_ptr<ISocket> connection = socket())
            connection->close();
        return;
    }
    const Error greeted = hello();
    if (greeted.isError()) {
        if (!isEnded())
            greeted.logWarning("Loaded latency: Hello handshake failed with the server");
        return;
    }
    {
        ScopedLock guard(m_pingLock);
        m_greeted = true;
    }

    // What came with the greeting's reply answers no ping (none was sent):
    // dropped, and the rest of a line it cut short is skipped by the reader.
    const boost::shared_ptr<ISocket> connection = socket();
    // Replies are timed when the kernel received them.
    if (connection)
        connection->stampArrivals();
    const bool cutLine = connection && connection->discardArrived() > 0 && connection->skipsCutLine();
    auto reader = boost::make_shared<TCPLatencyReceiver>(boost::weak_ptr<ISocket>(connection),
                                                         boost::weak_ptr<StageLoadedLatency>(shared_from_this()),
                                                         cutLine);
    m_replyReader = reader;
    if (!startThread(*m_suite->threadFactory(), reader)) {
        AVEMO_LOG(LogWarning, "Loaded latency: cannot start the reply reader");
        return;
    }
    // From here the reader's thread alone holds it: once it has ended, the
    // weak pointer says so.
    reader.reset();

    int32_t pingNumber = 0;
    while (isRunning()) {
        if (pingNumber >= m_maxPings) {
            // As many as the stage keeps: the rest of it is waited out.
            waitUntil(now() + 100000);
            continue;
        }
        sendBurst(pingNumber);
        pause();
        if (m_replyReader.expired())
            break;
    }

    {
        ScopedLock guard(m_pingLock);
        if (!isEnded())
            storeMeasurements();
    }
    reportStopLosses();
}

void StageLoadedLatency::sendBurst(int32_t& pingNumber)
{
    const LoadedLatencySettings& settings = m_suite->config().loadedLatencySettings();
    const int32_t burst = static_cast<int32_t>(drawBetween(*m_suite, settings.minBurstCount, settings.maxBurstCount));
    for (int32_t i = 0; i < burst && pingNumber < m_maxPings && isRunning(); ++i) {
        waitUntil(m_startTime.first + int64_t(pingNumber) * MinPingSpacingMicros);
        if (!isRunning())
            return;
        // Each stamp differs from the one before, so that its echo names
        // one ping only.
        const int64_t sendTime = std::max(now(), m_lastStamp + 1);
        m_lastStamp = sendTime;
        const std::string line = "PING " + std::to_string(sendTime) + "\n";
        {
            ScopedLock guard(m_pingLock);
            m_pings[sendTime].number = pingNumber;
            m_pairing.sent(sendTime);
        }
        const Outcome<int> sent = sendCommand(line);
        {
            ScopedLock guard(m_pingLock);
            // (Gone when its reply came first.)
            const auto found = m_pings.find(sendTime);
            if (found != m_pings.end())
                found->second.writtenTime = now();
        }
        ++pingNumber;
        if (!sent.ok) {
            if (!isEnded())
                sent.error.logWarning("Loaded latency: failed to send command");
            return;
        }
    }
}

void StageLoadedLatency::pause()
{
    const LoadedLatencySettings& settings = m_suite->config().loadedLatencySettings();
    const int64_t micros = drawBetween(*m_suite, settings.minDelayMicros, settings.maxDelayMicros);
    if (micros > 0 && !isEnded())
        m_wake->timedWait(micros);
}

void StageLoadedLatency::waitUntil(int64_t time)
{
    const int64_t left = time - now();
    if (left > 0 && !isEnded())
        m_wake->timedWait(left);
}

bool StageLoadedLatency::onReplyLine(const std::string& decoded, int64_t arrived, int64_t stoppedBefore)
{
    ScopedLock guard(m_pingLock);
    const PingPairing::Match match = m_pairing.match(decoded);
    // The ping it answers: the one whose stamp it repeats, while that one
    // waits; the oldest waiting one, in turn.
    std::map<int64_t, PingRecord>::iterator found = m_pings.end();
    if (match.answer == PingPairing::Answer::Stamp)
        found = m_pings.find(match.stamp);
    else if (match.answer == PingPairing::Answer::InTurn)
        found = m_pings.begin();
    if (found == m_pings.end())
        return match.refusal; // answers no waiting ping: no round trip can be timed by it
    const int64_t sendTime = found->first;
    const PingRecord& ping = found->second;
    // A stamp from before the ping (the line came with bytes read earlier)
    // times nothing: then its reading does.
    const int64_t received = arrived >= sendTime ? arrived : now();
    // (A reply can be read before the sender has noted the end of its write.)
    const int64_t written = ping.writtenTime > 0 ? ping.writtenTime : received;
    if (match.refusal) {
        // A refused ping gets no measurement.
    } else if (sendTime < stoppedBefore ||
               (m_suite->clock() && m_suite->clock()->stoppedDuring(sendTime, written))) {
        // A stop of the process held up the ping's sending: the round trip
        // timed the stop as well, and is no measurement. Nor is one that
        // was out during a stop: its reply waited unread in the kernel,
        // which merges a waiting segment with those that come after it and
        // keeps the latest one's stamp, so its arrival is not known.
        ++m_stopLosses;
    } else {
        const int64_t sendWallMillis = ((sendTime - m_clockAnchor.first) + m_clockAnchor.second) / 1000;
        // A reply can be read before the sender has noted the end of its write.
        const double sendDelay = ping.writtenTime > sendTime ? (ping.writtenTime - sendTime) / 1000.0 : 0.0;
        m_measurements.emplace_back(ping.number, sendWallMillis, (received - sendTime) / 1000.0, sendDelay);
    }
    // Replies come in the order of their pings: an older ping still
    // unanswered was refused or lost on the way, and gets no reply now.
    m_pings.erase(m_pings.begin(), std::next(found));
    return match.refusal;
}

void StageLoadedLatency::storeMeasurements()
{
    if (m_greeted)
        m_suite->addLoadedLatency(measurementType(), m_measurements);
}

void StageLoadedLatency::reportStopLosses()
{
    int32_t losses = 0;
    size_t kept = 0;
    {
        ScopedLock guard(m_pingLock);
        if (m_stopLossesReported == m_stopLosses)
            return;
        m_stopLossesReported = losses = m_stopLosses;
        kept = m_measurements.size();
    }
    // Outside the ping lock: the log takes locks of its own.
    if (kept == 0)
        AVEMO_LOG(LogWarning,
                  "Loaded latency: no measurement; every reply (%d) came after a stop of the process, which it would "
                  "have timed",
                  static_cast<int>(losses));
    else
        AVEMO_LOG(LogInfo, "Loaded latency: %d replies came after a stop of the process and are no measurement",
                  static_cast<int>(losses));
}

void StageLoadedLatency::close()
{
    {
        ScopedLock guard(m_pingLock);
        storeMeasurements();
    }
    Stage::close();
    m_wake->post();
    reportStopLosses();
}

void StageLoadedLatency::stop()
{
    {
        ScopedLock guard(m_pingLock);
        storeMeasurements();
    }
    Stage::stop();
    m_wake->post();
    reportStopLosses();
}

} // namespace Avemo
