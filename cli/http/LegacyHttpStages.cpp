#include "cli/http/LegacyHttpStages.h"

#include "cli/FatalError.h"
#include "cli/http/CurlHttpResponse.h"
#include "cli/http/EventHandler.h"
#include "cli/http/LegacyResponseHeader.h"
#include "suite/Logger.h"
#include "suite/TimeHelpers.h"
#include "suite/Url.h"
#include "suite/posix/SocketApi.h"
#include "suite/posix/SourceBinding.h"
#include "suite/stages/LatencyStatistics.h"
#include "suite/stages/StageLatency.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace Avemo::Http {

using Kestrun::LegacyWorkerContext;

namespace {

constexpr int64_t LatencyTimeoutMillis = 15000;
constexpr int64_t ConnectTimeoutMicros = 10000000;
// A request thread always answers within its own time-out; this bounds the
// wait should it ever not.
constexpr int64_t ResponseWaitMarginMillis = 10000;
// Large reads keep a fast link from being limited by the reader: at most
// this much per receive, and never past the end of the body.
constexpr size_t DownloadReceiveBytes = 64 * 1024;
// The latency document and the upload's answer are a few bytes ("test=test",
// "size=<n>"): a longer answer is no such answer, and is not read on.
constexpr int MaxAnswerBytes = 64 * 1024;
// A download connection silent this long is given up for a new one.
constexpr int64_t DownloadSilenceMicros = 10000000;
constexpr int64_t StopCheckMicros = 100000;

int64_t monotonicMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t durationMicros(const LegacyWorkerContext& worker)
{
    return static_cast<int64_t>(std::max(worker.testDurationSeconds, 0)) * 1000000;
}

void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Sends the whole text; false when the connection is gone. MSG_NOSIGNAL: a
// peer that reset the connection must fail the send, not end the process.
bool sendAll(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Ends the run: at once, or through the test's failure record when the
// worker runs beside others. Returns only in the second case, and the
// caller's stage then ends.
void endRun(LegacyWorkerContext& worker, const char* code, const char* message, const char* context)
{
    if (!worker.failure)
        CLI::fatalError(code, message, context);
    worker.failure->raise(code, message, context);
}

// A failed or refused HTTP answer of the latency or upload stage ends the
// run, in the stage's own words (with the status, when it is not the 404
// its words name); false then.
bool checkResponse(LegacyWorkerContext& worker, const boost::shared_ptr<IResponse>& response, const char* context,
                   const char* code, const char* notFound, const char* notRetrieved)
{
    if (!response) {
        endRun(worker, "TimeoutException", "No HTTP response in time", context);
        return false;
    }
    if (!response->isOk()) {
        const Avemo::Error error = response->error();
        endRun(worker, errorName(error).c_str(), error.message().c_str(), context);
        return false;
    }
    if (response->statusCode() == 404) {
        endRun(worker, code, notFound, context);
        return false;
    }
    if (response->statusCode() != 200) {
        const std::string text = std::string(notRetrieved) + ", status " + std::to_string(response->statusCode());
        endRun(worker, code, text.c_str(), context);
        return false;
    }
    return true;
}

// Waits for the answer to a request executed at `since`. A process stopped
// for longer than the bound cuts the wait short while the request's thread,
// stopped too, has yet to answer; its own time-out ran out with the stop,
// so it answers at once.
boost::shared_ptr<IResponse> awaitAnswer(const LegacyWorkerContext& worker, EventHandler& handler,
                                         int64_t boundMillis, int64_t since)
{
    boost::shared_ptr<IResponse> response = handler.waitForResponse(boundMillis);
    if (!response && worker.processStopBetween(since, monotonicMicros()))
        response = handler.waitForResponse(ResponseWaitMarginMillis);
    return response;
}

// An answer to a request during which the process was stopped: the peer's
// own answer when it refused (which the stage judges as any other), else
// nothing the stage can time or count, nor a failure of the peer (the
// request's time-out ran on while the process stood still).
bool answerSpannedAStop(const boost::shared_ptr<IResponse>& response)
{
    return response && (!response->isOk() || response->statusCode() == 200);
}

// One request per stage, executed again and again over the connection it
// keeps: a request's time is its own round trip, with no handshake or slow
// start of a fresh connection in it, and a long test does not use up the
// local ports.
boost::shared_ptr<IRequest> prepareRequest(const boost::shared_ptr<IFactory>& factory,
                                           const boost::shared_ptr<EventHandler>& handler, int64_t timeoutMillis,
                                           int method, const std::string& url, const std::string* body)
{
    boost::shared_ptr<IRequest> request = factory ? factory->createRequest(handler, timeoutMillis) : nullptr;
    const bool ready = request && request->isValid() && request->setMethod(method) &&
                       (!body || request->setPostData(*body, "")) && request->setUrl(url) &&
                       request->setMaxResponseSize(MaxAnswerBytes);
    if (!ready)
        return nullptr;
    request->keepConnection();
    return request;
}

// Drops the stage's request, however the stage ends, once its last
// transfer's thread has let go of it (just after it answered; the wait is
// bounded): the connection it kept is closed on the stage's thread, which
// the flow waits for, never on a detached thread while the process may be
// ending.
class RequestRelease {
public:
    explicit RequestRelease(boost::shared_ptr<IRequest>& request) : m_request(request) {}
    ~RequestRelease()
    {
        for (int i = 0; i < 1000 && m_request.use_count() > 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_request.reset();
    }
    RequestRelease(const RequestRelease&) = delete;
    RequestRelease& operator=(const RequestRelease&) = delete;

private:
    boost::shared_ptr<IRequest>& m_request;
};

// Hands an upload's count of acknowledged bytes to the sampler for as long
// as the stage runs.
class LiveCountScope {
public:
    LiveCountScope(LegacyWorkerContext& worker, boost::shared_ptr<IAcknowledgedBytes> acknowledged, int64_t start,
              int64_t end)
        : m_worker(worker)
    {
        if (!acknowledged)
            return;
        ScopedLock guard(worker.lock);
        worker.liveCount = {std::move(acknowledged), start, end};
    }
    ~LiveCountScope() { end(); }
    LiveCountScope(const LiveCountScope&) = delete;
    LiveCountScope& operator=(const LiveCountScope&) = delete;

    // Before the stage's own last figures, which no reading may follow.
    void end()
    {
        ScopedLock guard(m_worker.lock);
        m_worker.liveCount = {};
    }

private:
    LegacyWorkerContext& m_worker;
};

// Why a response header could not be read: errnum is errno as the read
// left it, 0 when the stream simply ended.
std::string headerProblem(HeaderRead read, int errnum)
{
    if (read == HeaderRead::TooLong)
        return "the answer's header is too long: it did not end within " + std::to_string(MaxHeaderBytes) + " bytes";
    if (read == HeaderRead::Late)
        return timedOutAfter(DownloadSilenceMicros) + ": no complete answer";
    if (errnum == EAGAIN || errnum == EWOULDBLOCK)
        return std::string("Timed out: nothing received (") + std::strerror(errnum) + ")";
    if (errnum != 0)
        return std::strerror(errnum);
    return read == HeaderRead::Closed ? "the server closed the connection" : "the answer's header is incomplete";
}

} // namespace

void runHttpLatencyStage(LegacyWorkerContext& worker, const boost::shared_ptr<IFactory>& factory)
{
    AVEMO_LOG(LogInfo, "Start HTTP Latency stage on thread %d", worker.index);
    auto handler = boost::make_shared<EventHandler>();
    boost::shared_ptr<IRequest> request =
        prepareRequest(factory, handler, LatencyTimeoutMillis, MethodGet, StageLatency::httpLatencyUrl(worker.url),
                       nullptr);
    if (!request)
        return endRun(worker, "RequestConstructionError", "HTTP request construction failed", "HTTPLatency");
    const RequestRelease release(request);

    std::deque<int64_t> samples;
    int64_t totalMicros = 0;
    // A request during which the process was stopped is made again, up to
    // as many times as there are requests.
    uint32_t repeated = 0;
    while (samples.size() < worker.latencyCount) {
        const int64_t before = monotonicMicros();
        request->execute();
        const boost::shared_ptr<IResponse> response =
            awaitAnswer(worker, *handler, LatencyTimeoutMillis + ResponseWaitMarginMillis, before);
        const int64_t waited = monotonicMicros() - before;
        if (worker.processStopBetween(before, before + waited) && answerSpannedAStop(response)) {
            AVEMO_LOG(LogInfo, "HTTP Latency stage - Thread: %d, the process was stopped during a request: not timed",
                      worker.index);
            if (++repeated > worker.latencyCount)
                break;
            continue;
        }
        if (!checkResponse(worker, response, "HTTPLatency", "HTTP_LATENCY_ERROR", "Latency document not found",
                           "Cannot retrieve latency document"))
            return;
        if (response->body().empty())
            return endRun(worker, "HTTP_LATENCY_ERROR", "Error reading HTTP response", "HTTPLatency");
        // The request's own round trip where the client knows it (from its
        // going out on the connection that answered); the whole wait would
        // also hold the connection's set-up, a dead kept connection's and
        // the request thread's start.
        const int64_t taken = response->firstByteMicros() >= 0 ? response->firstByteMicros() : waited;
        samples.push_back(taken);
        totalMicros += taken;
        AVEMO_LOG(LogInfo, "HTTP Latency stage - Thread: %d, Time elapsed: %d", worker.index,
                  static_cast<int>(taken / 1000));
    }
    if (samples.empty() && worker.latencyCount > 0)
        return endRun(worker, "HTTP_LATENCY_ERROR", "No request could be timed: the process was stopped during each",
                      "HTTPLatency");
    worker.latencyMicros = samples.empty() ? 0 : totalMicros / static_cast<int64_t>(samples.size());
    worker.lastLatencyMicros = samples.empty() ? 0 : samples.back();
    worker.jitterMicros = latencyJitter(samples);
    AVEMO_LOG(LogInfo, "HTTP Latency stage - Thread: %d, Latency: %d", worker.index,
              static_cast<int>(worker.latencyMicros / 1000));
    AVEMO_LOG(LogInfo, "End HTTP Latency stage on thread %d", worker.index);
}

std::string connectionFailureName(int errnum)
{
    switch (errnum) {
    case EHOSTUNREACH: return "NoRouteToHostException";
    case ECONNREFUSED: return "ConnectionRefusedException";
    case ETIMEDOUT: return "TimeoutException";
    default: return "UnknownException";
    }
}

bool legacyConnect(LegacyWorkerContext& worker)
{
    closeQuietly(worker.socket.exchange(-1));
    const int fd = connectWithTimeout(worker.addresses, worker.port, worker.binding);
    if (fd < 0) {
        const int failure = errno;
        // The download's port is its own (80), not the URL's: the user
        // reads which address and port refused or stayed silent, and a
        // time-out says how long it was given.
        const Outcome<std::string> address =
            worker.addresses ? worker.addresses->currentAddressText() : Outcome<std::string>::failure(Error());
        const std::string message =
            std::string(failure == ETIMEDOUT ? timedOutAfter(ConnectTimeoutMicros) + " connecting"
                                             : std::strerror(failure)) +
            ": " + (address.ok ? address.value + " " : std::string()) + "port " + std::to_string(worker.port);
        endRun(worker, connectionFailureName(failure).c_str(), message.c_str(), "Connection");
        return false;
    }
    worker.socket.store(fd);
    return true;
}

int setSocketBlocking(int fd, bool blocking)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        AVEMO_LOG(LogWarning, "cannot get socket flags (%s)", std::strerror(errno));
        return -1;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) < 0) {
        AVEMO_LOG(LogWarning, "cannot set socket flags (%s)", std::strerror(errno));
        return -1;
    }
    return 0;
}

int connectWithTimeout(const boost::shared_ptr<ResolvedAddresses>& addresses, uint16_t port,
                       const BindSetting& binding)
{
    const addrinfo* entry = addresses ? addresses->current() : nullptr;
    if (!entry) {
        AVEMO_LOG(LogInfo, "cannot connect, no address available");
        errno = EDESTADDRREQ;
        return -1;
    }
    const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
        AVEMO_LOG(LogWarning, "cannot create socket to (%s)", std::strerror(errno));
        return -1;
    }
    // Every failure below closes the descriptor and keeps the errno that
    // names the failure.
    auto fail = [fd](int errnum) {
        ::close(fd);
        errno = errnum;
        return -1;
    };
    Posix::SocketApi api;
    const Outcome<int> bound = Posix::bindSocketSource(api, fd, binding);
    if (!bound.ok) {
        bound.error.logWarning("Bind failed");
        return fail(bound.error.subcode() > 0 ? bound.error.subcode() : EINVAL);
    }
    if (setSocketBlocking(fd, false) != 0)
        return fail(errno);
    AVEMO_LOG(LogInfo, "connecting to port %d", static_cast<int>(port));
    const sockaddr_storage address = addresses->currentSockaddr(port);
    const int64_t deadline = monotonicMicros() + ConnectTimeoutMicros;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), entry->ai_addrlen) < 0) {
        const int connectErrno = errno;
        if (connectErrno != EINPROGRESS) {
            AVEMO_LOG(LogInfo, "cannot connect (%s)", std::strerror(connectErrno));
            return fail(connectErrno);
        }
        AVEMO_LOG(LogInfo, "waiting for connection");
        // poll, not select: a descriptor above FD_SETSIZE must not overflow a set.
        for (;;) {
            const int64_t left = deadline - monotonicMicros();
            pollfd watch{fd, POLLOUT, 0};
            const int ready = left > 0 ? ::poll(&watch, 1, static_cast<int>((left + 999) / 1000)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                const int pollErrno = errno;
                AVEMO_LOG(LogWarning, "select error (%s)", std::strerror(pollErrno));
                return fail(pollErrno);
            }
            if (ready == 0) {
                AVEMO_LOG(LogWarning, "connect timeout");
                return fail(ETIMEDOUT);
            }
            break;
        }
        int socketError = 0;
        socklen_t length = sizeof socketError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
            const int getErrno = errno;
            AVEMO_LOG(LogWarning, "cannot get socket error (%s)", std::strerror(getErrno));
            return fail(getErrno);
        }
        if (socketError != 0) {
            AVEMO_LOG(LogWarning, "error after connect (%s)", std::strerror(socketError));
            return fail(socketError);
        }
    }
    AVEMO_LOG(LogInfo, "connection successful");
    if (setSocketBlocking(fd, true) != 0)
        return fail(errno);
    // What is left of the connect time-out bounds every later receive and
    // send; never 0, which would mean no bound at all.
    const int64_t left = std::max<int64_t>(deadline - monotonicMicros(), 1000);
    const timeval timeout{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        const int optErrno = errno;
        AVEMO_LOG(LogWarning, "cannot setsockopt (%s)", std::strerror(optErrno));
        return fail(optErrno);
    }
    AVEMO_LOG(LogInfo, "socket connected: %d", fd);
    return fd;
}

void runHttpDownloadStage(LegacyWorkerContext& worker, const boost::shared_ptr<IFactory>&)
{
    const Url url = Url::parse(worker.url, 80);
    AVEMO_LOG(LogInfo, "Start HTTP Download stage on thread %d", worker.index);
    AVEMO_LOG(LogInfo, "Begin HTTP Download of http://%s%s%s", url.host.c_str(), url.path.c_str(),
              worker.fileName.c_str());
    const std::string request =
        (boost::format("GET %s%s HTTP/1.1\r\nHost: %s\r\n\r\n") % url.path % worker.fileName % url.host).str();

    const int64_t start = monotonicMicros();
    const int64_t end = start + durationMicros(worker);
    bool reconnect = false;
    // Answers completed on the current connection.
    int answers = 0;
    int64_t total = 0;
    // Why the stage has no data so far, should it end without any.
    std::string problem;
    auto fail = [&problem](const std::string& text) {
        AVEMO_LOG(LogError, "%s", text.c_str());
        problem = text;
    };
    int64_t publishedMillis = -1;
    // Bytes count as they arrive in the kernel: those read plus those
    // waiting to be read. Counted when read, what the kernel took in while
    // the process was stopped would come as one burst at the continue.
    // Only the rest of the body being read is payload (never a header or an
    // error page). Never less than before: a connection given up takes its
    // unread bytes with it, but they did arrive.
    int64_t arrived = 0;
    int64_t countedAt = start; // when `arrived` was last brought up to date
    int64_t remaining = 0;     // of the body being read
    auto arrivedNow = [&]() {
        int waiting = 0;
        const int fd = worker.socket.load();
        if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0)
            waiting = 0;
        arrived = std::max(arrived, total + std::min<int64_t>(waiting, remaining));
        return arrived;
    };
    // The lock is taken at most once a millisecond, not per receive. From
    // the stage's end on, only the end's own figures count (below).
    auto publish = [&](int64_t now) {
        if (now >= end)
            return;
        const int64_t millis = (now - start) / 1000;
        if (millis != publishedMillis) {
            worker.publish(arrivedNow(), millis);
            publishedMillis = millis;
            countedAt = now;
        }
    };
    char buffer[DownloadReceiveBytes];
    while (monotonicMicros() < end && !worker.stopped()) {
        if (reconnect) {
            if (!legacyConnect(worker))
                break;
            reconnect = false;
            answers = 0;
        }
        remaining = 0; // no body is being read until the next header says so
        const int fd = worker.socket.load();
        if (!sendAll(fd, request)) {
            // The connection is gone: a new one carries the request.
            reconnect = true;
            continue;
        }
        LegacyResponseHeader header;
        errno = 0;
        const HeaderRead read =
            readResponseHeader(fd, header, std::min(end, monotonicMicros() + DownloadSilenceMicros));
        if (read == HeaderRead::Late && monotonicMicros() >= end)
            break; // the stage is over, not the server at fault
        if (read == HeaderRead::Closed && answers > 0) {
            // A kept connection that the server ended between answers: the
            // request goes again over a new one.
            reconnect = true;
            continue;
        }
        if (read != HeaderRead::Complete) {
            fail("Error reading HTTP response: " + headerProblem(read, errno) + " (HTTP_DOWNLOAD_ERROR)");
            break;
        }
        // An error page is no download: its bytes must not count.
        if (header.status != 200) {
            fail("Cannot retrieve download document, status " + std::to_string(header.status) +
                 " (HTTP_DOWNLOAD_ERROR)");
            break;
        }
        if (header.contentLength <= 0) {
            fail("Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)");
            break;
        }
        remaining = header.contentLength;
        int64_t heard = monotonicMicros();
        while (remaining > 0 && !worker.stopped()) {
            const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, DownloadReceiveBytes));
            // Never blocking: a server that stops sending must not hold the
            // stage past its end. While bytes flow this is one call per
            // read; only a drained connection waits in poll.
            const ssize_t n = ::recv(fd, buffer, want, MSG_DONTWAIT);
            const int64_t now = monotonicMicros();
            if (n > 0) {
                total += n;
                remaining -= n;
                heard = now;
                publish(now);
                if (now >= end)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                problem = std::string("the answer's body ended early: ") +
                          (n == 0 ? "the server closed the connection" : std::strerror(errno));
                reconnect = true;
                break;
            }
            if (now >= end)
                break;
            if (now - heard >= DownloadSilenceMicros) {
                reconnect = true;
                break;
            }
            // In slices, so that a failure met by another worker stops this
            // one soon.
            awaitReadable(fd, std::min({end, heard + DownloadSilenceMicros, now + StopCheckMicros}));
        }
        if (remaining == 0) {
            ++answers;
            reconnect = reconnect || header.close;
        }
    }
    // The stage's time is the wall clock's, however long ago the last byte
    // came: a server that stalls must not be reported at the speed of its
    // bursts.
    int64_t endedAt = monotonicMicros();
    int64_t counted = 0;
    // Unless its time ran out while the process was stopped: the stage then
    // ends with what it measured before the stop, as the TCP method's
    // stages do (every worker of the direction alike, also one that had
    // nothing yet). What the kernel took in meanwhile came at the start of
    // the stop, after which the link idled because nothing read: over the
    // whole stop it would put the figure far below the link, at the
    // continue far above it.
    const auto stop = endedAt >= end ? worker.processStopBetween(end, end) : std::nullopt;
    const bool endedInStop = stop && stop->from < end;
    if (endedInStop) {
        // The stop came after both the last count and the stop detector's
        // last tick before it, the later of which is the closer.
        endedAt = std::max(stop->from, countedAt);
        counted = arrived;
        AVEMO_LOG(LogInfo, "HTTP Download stage - Thread:%d, the process was stopped past the stage's end",
                  worker.index);
    } else {
        counted = arrivedNow();
    }
    const int64_t elapsedMicros = endedAt - start;
    const int64_t speed = worker.publish(counted, elapsedMicros / 1000);
    if (counted == 0 && !problem.empty())
        worker.problem = problem;
    else if (counted == 0 && endedInStop)
        worker.problem = "Nothing received before the process was stopped past the stage's end (HTTP_DOWNLOAD_ERROR)";
    else if (counted == 0)
        worker.problem = timedOutAfter(elapsedMicros) + ": nothing received (HTTP_DOWNLOAD_ERROR)";
    AVEMO_LOG(LogInfo, "HTTP Download stage - Thread:%d, Bandwidth: %lld [bytes/sec]", worker.index,
              static_cast<long long>(speed));
    AVEMO_LOG(LogInfo, "End HTTP Download stage on thread:%d", worker.index);
}

const std::string& legacyUploadBody()
{
    // Never destroyed: other workers may still be sending it while one that
    // met a fatal error runs the exit handlers.
    static const std::string& body = *new std::string([] {
        std::string letters;
        for (int i = 0; i < 100; ++i)
            letters += "ABCDEFGHIJ";
        std::string text;
        text.reserve(201488);
        for (int n = 1; text.size() <= 200000; ++n)
            text += "&entry" + std::to_string(n) + "=" + letters;
        return text;
    }());
    return body;
}

std::optional<int64_t> uploadedSize(const std::string& body, int64_t sent)
{
    const size_t at = body.find("size=");
    if (at == std::string::npos)
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long size = std::strtoll(body.c_str() + at + 5, &end, 10);
    if (errno != 0 || end == body.c_str() + at + 5 || size < 1)
        return std::nullopt;
    return std::min<int64_t>(size, sent);
}

void runHttpUploadStage(LegacyWorkerContext& worker, const boost::shared_ptr<IFactory>& factory)
{
    const std::string& body = legacyUploadBody();
    const int64_t start = monotonicMicros();
    AVEMO_LOG(LogInfo, "Start HTTP Upload stage on thread %d", worker.index);
    AVEMO_LOG(LogInfo, "Begin HTTP Upload of %s", worker.url.c_str());

    // Each POST may take the whole test duration (at least a second: a
    // time-out of 0 would mean none), and no more than is left of the
    // stage where the request lets its time-out be changed (below).
    const int64_t timeoutMillis = static_cast<int64_t>(std::max(worker.testDurationSeconds, 1)) * 1000;
    auto handler = boost::make_shared<EventHandler>();
    boost::shared_ptr<IRequest> request =
        prepareRequest(factory, handler, timeoutMillis, MethodPost, worker.url, &body);
    if (!request)
        return endRun(worker, "RequestConstructionError", "HTTP request construction failed", "HTTPUpload");
    const RequestRelease release(request);

    const int64_t end = start + durationMicros(worker);
    // The stage counts what the server's kernel acknowledged, read when the
    // sampler asks and at the stage's end: also the bytes of a POST still
    // under way, and those that wait for the answer in the client's kernel,
    // which a slow link or large send buffers make most of the stage. What
    // the answers confirm counts only where the kernel cannot say.
    const boost::shared_ptr<IAcknowledgedBytes> acknowledged = request->countAcknowledged();
    LiveCountScope live(worker, acknowledged, start, end);
    int64_t confirmed = 0;
    worker.postsAccepted = 0;
    int64_t now = start;
    bool stoppedPastEnd = false;
    // The POST under way when the stage's time ran out, cut off then.
    std::optional<Avemo::Error> cutAtEnd;
    do {
        const int64_t before = now;
        // No POST outlasts the stage: the one under way at its end is cut
        // off there, and what of it was acknowledged counts; nothing of it
        // goes on over the link into what follows.
        // libcurl times out on a clock of its own (not slewed as ours is),
        // from a start a little after ours: a millisecond and a thousandth
        // more keep its cut from falling short of the stage's end.
        const int64_t left = end - now;
        const bool endsWithTheStage = request->setTimeout((left + left / 1000 + 1999) / 1000);
        // One POST after the other on this thread: between an answer and the
        // next POST no thread is made or woken, which on a busy machine left
        // the link idle for a scheduler's slice every time.
        request->executeHere();
        const boost::shared_ptr<IResponse> response =
            awaitAnswer(worker, *handler, timeoutMillis + ResponseWaitMarginMillis, before);
        now = monotonicMicros();
        if (const auto stop = worker.processStopBetween(before, now); stop && answerSpannedAStop(response)) {
            // The stage's time ran out while the process was stopped: the
            // stage ends below with what it measured before. A stop inside
            // the stage: a failure is no fault of the server's, and the
            // next POST goes on.
            if (stop->to >= end) {
                stoppedPastEnd = true;
                break;
            }
            if (!response->isOk())
                continue;
        }
        // The time-out: the stage's end, or a POST that took the whole
        // stage's time where the time-out could not be cut to the stage
        // (a slow link, a server that stopped answering). The stage's time
        // is over; it ends with what was counted over it, as the download
        // counts a server that stalls.
        if (response && !response->isOk() && response->error().subcode() == CURLE_OPERATION_TIMEDOUT &&
            (endsWithTheStage || now >= end)) {
            AVEMO_LOG(LogInfo, "HTTP Upload stage - Thread: %d, the last request did not end with the stage",
                      worker.index);
            cutAtEnd = response->error();
            break;
        }
        if (!checkResponse(worker, response, "HTTPUpload", "HTTP_UPLOAD_ERROR", "Upload document not found",
                           "Cannot retrieve upload document"))
            return;
        const std::optional<int64_t> size = uploadedSize(response->body(), static_cast<int64_t>(body.size()));
        if (!size)
            return endRun(worker, "HTTP_UPLOAD_ERROR", "Error reading HTTP response", "HTTPUpload");
        confirmed += *size;
        ++worker.postsAccepted;
        if (!acknowledged || acknowledged->total() < 0)
            worker.publish(confirmed, (now - start) / 1000);
    } while (now < end && !worker.stopped());
    // The sampler's readings end here: the stage's own figures are the last.
    live.end();

    // A stage whose end came while the process was stopped ends with what
    // it measured before the stop, as the TCP method's stages do: what the
    // kernel sent meanwhile of what it held, at the start of the stop, says
    // nothing of the time the link then idled.
    const auto stop = now >= end ? worker.processStopBetween(end, end) : std::nullopt;
    const bool endedInStop = stoppedPastEnd || (stop && stop->from < end);
    int64_t counted = 0;
    int64_t speed = 0;
    if (endedInStop) {
        AVEMO_LOG(LogInfo, "HTTP Upload stage - Thread: %d, the process was stopped past the stage's end",
                  worker.index);
        ScopedLock guard(worker.lock);
        counted = worker.byteCount;
        speed = worker.speed;
    } else {
        counted = acknowledged ? acknowledged->total() : -1;
        if (counted < 0)
            counted = confirmed;
        // What the server's kernel took in counts also on a connection
        // whose answer had not come by the stage's end: a server that
        // answers each POST a second late is slow, not silent. Whether the
        // server answered nothing at all is a matter of the whole
        // direction (every worker), which the flow judges once they ended.
        speed = worker.publish(counted, (now - start) / 1000);
    }
    if (counted == 0 && endedInStop)
        worker.problem = "Nothing was acknowledged before the process was stopped past the stage's end "
                         "(HTTP_UPLOAD_ERROR)";
    else if (counted == 0 && cutAtEnd)
        worker.failureWithoutData.raise(errorName(*cutAtEnd), cutAtEnd->message(), "HTTPUpload");
    else if (!endedInStop && cutAtEnd && confirmed == 0 && counted >= static_cast<int64_t>(body.size())) {
        AVEMO_LOG(LogInfo, "HTTP Upload stage - Thread: %d, the server answered no request it took in",
                  worker.index);
        worker.unanswered.raise(errorName(*cutAtEnd),
                                "No POST was accepted within the stage: a whole POST reached the server and "
                                "no answer with its count came before the stage's end; " +
                                    cutAtEnd->message(),
                                "HTTPUpload");
    }
    AVEMO_LOG(LogInfo, "HTTP Upload stage - Thread: %d, Bandwidth: %lld [bytes/sec]", worker.index,
              static_cast<long long>(speed));
    AVEMO_LOG(LogInfo, "End HTTP Upload stage on thread %d", worker.index);
}

} // namespace Avemo::Http
