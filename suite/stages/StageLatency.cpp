#include "suite/stages/StageLatency.h"

#include "suite/CommandEncryptor.h"
#include "suite/IpLookup.h"
#include "suite/LatencyMethod.h"
#include "suite/Logger.h"
#include "suite/PrintableText.h"
#include "suite/ProgressListener.h"
#include "suite/ScopedLock.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/TimeHelpers.h"
#include "suite/Url.h"
#include "suite/config/NetworkInfo.h"
#include "suite/stages/LatencyStatistics.h"
#include "suite/stages/PingPairing.h"
#include "suite/stats/LatencyStats.h"

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <algorithm>
#include <cerrno>
#include <map>
#include <typeinfo>
#include <vector>

namespace Avemo {

namespace {

constexpr int64_t DefaultNetworkTimeoutSeconds = 3;
// Beyond the HTTP client's own time-out: the wait for a response that the
// client failed to deliver at all.
constexpr long long ResponseWaitMarginMicros = 5000000;

// The most of a reply line that an error quotes.
constexpr size_t QuotedReplyCharacters = 80;

double millis(int64_t micros) { return static_cast<double>(micros) / 1000.0; }

// A read that ran out of its time (the socket's words for it).
bool isTimeOut(const Error& error) { return error.code() == 25 && error.subcode() == EAGAIN; }

bool timedOut(const StageStepResult& result)
{
    return !result.ok && !result.error.causes().empty() && isTimeOut(*result.error.causes().front());
}

// The time-out of a ping when lines came and none answered it: what came.
Error nothingAnswered(int64_t timeoutMicros, unsigned lines, const std::string& last)
{
    return Error(25, EAGAIN,
                 timedOutAfter(timeoutMicros) + ": " + std::to_string(lines) +
                     (lines == 1 ? " line" : " lines") + " received, none answering the ping; the last: " +
                     quotedExcerpt(last, QuotedReplyCharacters));
}

std::string typeName(const char* name) { return name[0] == '*' ? name + 1 : name; }

} // namespace

std::string attributeToString(int value)
{
    std::string text;
    try {
        text = boost::lexical_cast<std::string>(value);
    } catch (const boost::bad_lexical_cast& e) {
        AVEMO_LOG(LogWarning, "Invalid attribute cast from %s to %s: %s", typeName(typeid(int).name()).c_str(),
                  typeName(typeid(std::string).name()).c_str(), e.what());
        return "invalidValue";
    }
    return text;
}

// ---------------------------------------------------------------------------
// HTTP fallback responses

StageLatency::EventHandler::EventHandler(IThreadFactory& threads)
    : m_semaphore(threads.createSemaphore(0)), m_lock(threads.createLock())
{
}

void StageLatency::EventHandler::onComplete(const std::string&, const boost::shared_ptr<Http::IResponse>& response)
{
    {
        ScopedLock guard(m_lock);
        m_response = response;
    }
    m_semaphore->post();
}

boost::shared_ptr<Http::IResponse> StageLatency::EventHandler::waitForResponse(long long timeoutMicros)
{
    if (m_semaphore->timedWait(timeoutMicros) != 0)
        return boost::shared_ptr<Http::IResponse>();
    ScopedLock guard(m_lock);
    return m_response;
}

// ---------------------------------------------------------------------------
// The stage

StageLatency::StageLatency(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                           boost::shared_ptr<EngineStats::LatencyStats> latencyStats,
                           boost::shared_ptr<ConnectionResolver> connectionResolver,
                           boost::shared_ptr<ThroughputCalculator> throughputCalculator,
                           boost::weak_ptr<IProgressListener> listenerOverride)
    : Stage(std::move(suite), config, std::move(throughputCalculator), std::move(connectionResolver), Timestamp(0, 0),
            false, std::move(listenerOverride)),
      m_latencyStats(std::move(latencyStats)),
      m_pingCount(config.pingCount == 0 ? DefaultPingCount : config.pingCount),
      m_repeatsLeft(m_pingCount)
{
}

StageLatency::~StageLatency() = default;

std::string StageLatency::httpLatencyUrl(const std::string& serverUrl)
{
    if (serverUrl.empty())
        return std::string();
    const Url url = Url::parse(serverUrl, 80);
    std::string base = url.base;
    // A URL that names a folder ("http://host.example/kestrun/") has no file part and
    // so no base: the folder itself is the base.
    if (base.empty() && !url.host.empty())
        base = serverUrl.substr(0, serverUrl.find('?'));
    return base + "latency.txt";
}

void StageLatency::run()
{
    m_startTime = timestamp();
    const StageStepResult tcp = runTcp();
    // A TCP part that ended without an error has made its one report (or,
    // when closed, none): the stage is over either way.
    if (tcp.ok)
        return;
    m_tcpError = tcp.error;

    std::vector<Error> causes{tcp.error};
    if (!isClosed() && !isStopped()) {
        StageStepResult fallback(2, "No HTTP URL available");
        const ServerEntry& entry = m_suite->config().testServer();
        if (!entry.url.empty() && m_samples.empty()) {
            if (boost::shared_ptr<ILogger> logger = getGlobalLogger())
                logger->logEvent("serverHTTPFallback", {{"serverId", attributeToString(entry.id)}});
            fallback = runHttp();
        }
        if (fallback.ok)
            return;
        causes.push_back(fallback.error);
    }
    // Code 0 passes the latency stage's filter: the listener hears this one.
    onError(Error(0, "Latency test failed", causes));
}

bool StageLatency::spannedStop(int64_t start, int64_t end, const char* what)
{
    const boost::shared_ptr<SuiteClock> clock = m_suite->clock();
    if (!clock || !clock->stoppedDuring(start, end))
        return false;
    ++m_stopSpans;
    AVEMO_LOG(LogInfo, "%s %u came across a stop of the process: no sample", what,
              static_cast<unsigned>(m_samples.size() + 1));
    return true;
}

bool StageLatency::takeRepeat()
{
    if (m_repeatsLeft == 0)
        return false;
    --m_repeatsLeft;
    return true;
}

StageStepResult StageLatency::noSampleResult(int code, const char* ended) const
{
    // Every round trip that was made timed a stop as well: the process
    // was stopped again and again, and no figure can be given.
    if (m_stopSpans > 0)
        return StageStepResult(code, "Every round trip came across a stop of the process");
    return StageStepResult(code, ended);
}

StageStepResult StageLatency::runTcp()
{
    const Error connected = connect();
    if (connected.isError())
        return StageStepResult(1, "Socket could not be initialized", connected);
    const Error greeted = hello();
    if (greeted.isError())
        return StageStepResult(1, "Hello handshake failed with the server",
                               Error(23, "Hello handshake failed with the server", greeted));
    if (boost::shared_ptr<IProgressListener> target = listener())
        target->onServerVersion(m_suite, static_cast<int>(m_serverMajor), static_cast<int>(m_serverMinor),
                                static_cast<int>(m_serverPatch), m_serverBuild);

    std::vector<uint8_t> reply(PingReplySize, 0);
    const boost::shared_ptr<ISocket> connection = socket();
    // Replies are timed when the kernel received them.
    if (connection)
        connection->stampArrivals();
    requestClientIp(connection);

    PingPairing pairing;
    int64_t lastStamp = 0;
    for (uint32_t made = 0; made < m_pingCount && !isClosed() && !isStopped();) {
        // Each stamp differs from the one before, so that its echo names
        // one ping only.
        const int64_t stamp = std::max(now(), lastStamp + 1);
        lastStamp = stamp;
        const std::string line = "PING " + std::to_string(stamp) + "\n";
        // What arrived before the ping answers something else; dropped
        // before the round trip starts, so that the drop is not timed.
        if (connection)
            connection->discardArrived();
        pairing.sent(stamp);
        const int64_t t0 = now();
        const Outcome<int> sent = sendCommand(line);
        if (!sent.ok)
            return StageStepResult(1, "Cannot write", sent.error);
        const int64_t written = now();
        bool interrupted = false;
        const StageStepResult answered = awaitPong(connection, reply, stamp, pairing, interrupted);
        const int64_t read = now();
        // The reply's arrival as the kernel stamped it: neither a stop of
        // the process nor a busy scheduler between its arrival and its read
        // is timed. A stamp from before the ping (the line came with bytes
        // read earlier) times nothing: then its read does.
        int64_t t1 = connection && answered.ok ? connection->arrivedAt([this] { return now(); }) : read;
        if (t1 < t0)
            t1 = read;
        // A stop that held up the ping's sending measured the stop: no
        // sample (one while the ping was out is the network's time, and the
        // kernel timed its reply). So is a time-out that a stop may have
        // used up. The ping is sent again, as often in all as the stage has
        // pings.
        const bool spoiled = answered.ok ? spannedStop(t0, written, "Ping")
                                         : timedOut(answered) && (spannedStop(t0, read, "Ping") || interrupted);
        if (spoiled) {
            made += takeRepeat() ? 0 : 1;
            continue;
        }
        if (!answered.ok)
            return answered;
        ++made;
        m_samples.push_back(t1 - t0);
        if (m_latencyStats)
            m_latencyStats->addPing(t1 - t0);
        reportPing(false);
    }
    if (m_samples.empty()) {
        // Stopped or closed before the first ping: there is no latency to
        // report, and a completion would claim one of 0.
        return noSampleResult(1, "Latency test stopped before the first ping");
    }
    reportFinal(false);
    return StageStepResult(true);
}

StageStepResult StageLatency::awaitPong(const boost::shared_ptr<ISocket>& connection, std::vector<uint8_t>& reply,
                                        int64_t stamp, PingPairing& pairing, bool& interrupted)
{
    // One receive time-out for the ping, however many lines are skipped.
    const int64_t timeout = connection ? connection->receiveTimeoutMicros() : -1;
    const int64_t deadline = now() + timeout;
    unsigned skipped = 0;
    std::string lastSkipped;
    for (;;) {
        if (!connection)
            return StageStepResult(1, "Cannot read", Error(20, "Socket not open"));
        // The wait for the reply is where a stop of the process finds the
        // stage, and only this wait hears of it from the kernel.
        if (timeout >= 0 && !connection->hasKeptBytes()) {
            const ISocket::InputWait waited = connection->awaitInput(std::max<int64_t>(deadline - now(), 0));
            interrupted = interrupted || waited.interrupted;
            // Lines came, and the socket's "nothing received" would say
            // otherwise: the error says what did come.
            if (!waited.ready)
                return StageStepResult(1, "Cannot read",
                                       skipped > 0 ? nothingAnswered(timeout, skipped, lastSkipped)
                                                   : timedOutError(timeout, true));
        }
        const Outcome<int> got =
            connection->readLine(reply.data(), reply.size(), timeout < 0 ? -1 : std::max<int64_t>(deadline - now(), 0));
        if (!got.ok) {
            if (skipped > 0 && isTimeOut(got.error))
                return StageStepResult(1, "Cannot read", nothingAnswered(timeout, skipped, lastSkipped));
            return StageStepResult(1, "Cannot read", got.error);
        }
        if (got.value <= 0)
            return StageStepResult(1, "Cannot read",
                                   Error(21, "Could not read bytes from result", closedByServer(21)));
        std::string decoded = m_commandEncryptor->decryptCommand(reply.data(), size_t(got.value), true);
        while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r'))
            decoded.pop_back();
        const PingPairing::Match match = pairing.match(decoded);
        const bool answers = match.answer == PingPairing::Answer::InTurn ||
                             (match.answer == PingPairing::Answer::Stamp && match.stamp == stamp);
        // The address reply that came after its own time-out is the one
        // line without a stamp that is known to answer another request.
        const bool lateAddress =
            match.answer == PingPairing::Answer::InTurn && m_addressReplyOwed && decoded.rfind("YOURIP", 0) == 0;
        if (lateAddress)
            m_addressReplyOwed = false;
        if (answers && !lateAddress) {
            if (match.refusal)
                return StageStepResult(1, "Protocol error",
                                       Error(23, "Protocol error",
                                             Error(23, "the server refused the ping: " + replyWords(decoded))));
            return StageStepResult(true);
        }
        // An earlier ping's reply, or a line that answers no ping: timing
        // the round trip by it would give a figure that is not one.
        // (Once a ping: a server that floods lines does not flood the log.)
        if (skipped++ == 0)
            AVEMO_LOG(LogInfo, "Skipped a reply that does not answer the ping: %s", replyWords(decoded).c_str());
        lastSkipped = std::move(decoded);
    }
}

void StageLatency::requestClientIp(const boost::shared_ptr<ISocket>& connection)
{
    const InterfaceInfo local = connection->interfaceInfo();
    NetworkInfo info{local.localIp, local.interfaceName, local.macAddress, std::string()};

    // The lookup is not needed for the measurement: its failure is no cause
    // of the stage's, so it is said here, once, at error level.
    const auto failed = [this](const Error& error) {
        if (!isClosed())
            error.logError("");
    };
    const Outcome<int> sent = sendRequest("GETIP\n");
    if (!sent.ok) {
        failed(Error(1, "Cannot write: ", sent.error));
        return;
    }
    std::vector<uint8_t> reply(AddressReplySize, 0);
    const Outcome<int> got = readReply(reply);
    if (!got.ok) {
        // Its reply may still come, behind the first PING.
        m_addressReplyOwed = isTimeOut(got.error);
        failed(Error(1, "Cannot read: ", got.error));
        return;
    }
    const std::string text = m_commandEncryptor->decryptCommand(reply.data(), static_cast<size_t>(got.value), true);
    if (!parseAddressReply(text, info.externalIp)) {
        const std::string received(reinterpret_cast<const char*>(reply.data()), static_cast<size_t>(got.value));
        AVEMO_LOG(LogWarning, "Failed parse ip response: %s", received.c_str());
    }

    if (isClosed())
        return;
    if (boost::shared_ptr<IProgressListener> target = listener()) {
        // The peer of this very connection: asking the connection strategy
        // would advance its rotation and could name another server.
        target->onConnectionInfo(m_suite, connection->peerAddressText(), info);
    }
}

StageStepResult StageLatency::runHttp()
{
    const boost::shared_ptr<Http::IFactory>& factory = m_suite->httpFactory();
    if (!factory)
        return StageStepResult(2, "No HTTP factory available");
    const std::string url = httpLatencyUrl(m_suite->config().testServer().url);
    const int64_t timeoutSeconds = m_config.networkTimeout == 0 ? DefaultNetworkTimeoutSeconds : m_config.networkTimeout;
    auto handler = boost::make_shared<EventHandler>(*m_suite->threadFactory());
    const boost::shared_ptr<Http::ISession> session = factory->createSession(handler, timeoutSeconds * 1000);
    const long long waitMicros = timeoutSeconds * 1000000 + ResponseWaitMarginMicros;

    // One request more than the ping count: the first warms the connection.
    bool warmed = false;
    for (uint32_t made = 0; made < m_pingCount && !isClosed() && !isStopped();) {
        const boost::shared_ptr<Http::IRequest> request = session ? session->createRequest() : nullptr;
        if (!request)
            return StageStepResult(2, "Latency test failed for HTTP");
        request->setUrl(url);
        const int64_t t0 = now();
        request->execute();
        const boost::shared_ptr<Http::IResponse> response = handler->waitForResponse(waitMicros);
        const int64_t t1 = now();
        // As with a ping: a request that a stop of the process lengthened
        // (or made fail) measured the stop; it is made again. (Not one whose
        // response never came: a late one would be taken for the next's.)
        if (warmed && response && spannedStop(t0, t1, "Request")) {
            made += takeRepeat() ? 0 : 1;
            continue;
        }
        if (!response)
            return StageStepResult(2, "Latency test failed for HTTP", Error(15, "No HTTP response in time"));
        if (!response->isOk())
            return StageStepResult(2, "Latency test failed for HTTP", response->error());
        if (warmed) {
            ++made;
            m_samples.push_back(t1 - t0);
            reportPing(true);
        }
        warmed = true;
    }
    if (m_samples.empty())
        return noSampleResult(2, "Latency test failed for HTTP");
    reportFinal(true);
    return StageStepResult(true);
}

Reading StageLatency::latencyStatistic(bool http)
{
    const int64_t elapsed = now() - m_startTime.first;
    int64_t latency = 0;
    int64_t latest = 0;
    int64_t jitterMicros = 0;
    double progress = 0.0;
    if (!m_samples.empty()) {
        latest = m_samples.back();
        latency = latencyByMethod(m_samples, m_config.latencyMethod);
        progress = static_cast<double>(m_samples.size()) / static_cast<double>(m_pingCount);
        jitterMicros = jitter();
    }
    return Reading(latency, latest, m_startTime.first, m_startTime.second, elapsed, jitterMicros, progress,
                   http ? 1 : 0, m_tcpError);
}

int64_t StageLatency::jitter() { return latencyJitter(m_samples); }

void StageLatency::reportPing(bool http)
{
    if (isClosed())
        return;
    boost::shared_ptr<IProgressListener> target = listener();
    if (!target)
        return;
    const Reading reading = latencyStatistic(http);
    AVEMO_LOG(LogInfo, "Ping %d: %.2f ms (%.2fms %s, %.2fms jitter)", static_cast<int>(m_samples.size()),
              millis(reading.currentLatency), millis(reading.latency),
              latencyMethodName(m_config.latencyMethod, true).c_str(), millis(reading.jitter));
    target->onProgress(m_suite, reading);
}

void StageLatency::reportFinal(bool http)
{
    if (isClosed())
        return;
    const Reading reading = latencyStatistic(http);
    AVEMO_LOG(LogInfo, "Final Ping: %.2f ms", millis(reading.latency));
    if (boost::shared_ptr<IProgressListener> target = listener())
        target->onStageComplete(m_suite, reading);
}

} // namespace Avemo
