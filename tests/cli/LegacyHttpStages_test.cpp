// The legacy HTTP stages against the reference test server's web port: what
// a worker counts must be what the server logged, a server that closes or
// resets its connections must cost neither descriptors nor the stage, and an
// error page must count nothing. The header reader is checked on its own.
#include "cli/http/CurlRequestFactory.h"
#include "cli/http/HttpRequestOptions.h"
#include "cli/http/LegacyHttpStages.h"
#include "cli/http/LegacyResponseHeader.h"
#include "common/ChildProcess.h"
#include "common/JsonLines.h"
#include "common/ServerProcess.h"
#include "common/TestCertificates.h"
#include "common/Tries.h"
#include "suite/posix/NameResolver.h"
#include "suite/posix/ThreadFactory.h"

#include "cli/CLILogger.h"
#include "suite/Logger.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace {

using namespace Avemo;
using Avemo::Kestrun::LegacyWorkerContext;
using TestServerSupport::ServerProcess;

using Clock = std::chrono::steady_clock;

// A worker of the test server's web folder, as the flow makes it, with the
// download's port set to the server's web port.
boost::shared_ptr<LegacyWorkerContext> workerFor(const ServerProcess& server, int seconds)
{
    auto worker = boost::make_shared<LegacyWorkerContext>();
    worker->testDurationSeconds = seconds;
    worker->latencyCount = 3;
    worker->url = "http://127.0.0.1:" + std::to_string(server.httpPort()) + "/kestrun/upload";
    worker->port = static_cast<uint16_t>(server.httpPort());
    worker->lock = Posix::ThreadFactory().createLock();
    worker->addresses = Posix::NameResolver().resolve("127.0.0.1");
    return worker;
}

void download(LegacyWorkerContext& worker)
{
    Http::legacyConnect(worker);
    Http::runHttpDownloadStage(worker, nullptr);
    const int fd = worker.socket.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// The HTTP connections the server logged, once it has ended (so all are in).
std::vector<boost::json::object> httpConnections(ServerProcess& server)
{
    EXPECT_EQ(server.stop(), 0);
    std::vector<boost::json::object> found;
    for (auto& record : server.records("connection", 0, 0))
        if (record.at("kind") == "http")
            found.push_back(record);
    return found;
}

int64_t total(const std::vector<boost::json::object>& connections, const char* key)
{
    int64_t sum = 0;
    for (const auto& c : connections)
        sum += c.at(key).to_number<int64_t>();
    return sum;
}

// Binds fd to a free port of 127.0.0.1 and returns that address.
sockaddr_in bindLoopback(int fd)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return address;
}

size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Process-wide, as in the program: never destroyed.
const boost::shared_ptr<Http::IFactory>& requestFactory()
{
    static Http::HttpRequestOptions* options = new Http::HttpRequestOptions();
    static const boost::shared_ptr<Http::IFactory> factory = boost::make_shared<Http::CurlRequestFactory>(options);
    return factory;
}

TEST(LegacyHttpDownload, CountsWhatTheServerSentOverOneKeptConnection)
{
    ServerProcess server({"--http-port", "any", "--rate-mbit", "200"});
    ASSERT_GT(server.httpPort(), 0);
    auto worker = workerFor(server, 2);
    const auto start = Clock::now();
    download(*worker);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 4000);

    const auto connections = httpConnections(server);
    ASSERT_EQ(connections.size(), 1u) << "the answers came over one kept connection";
    EXPECT_EQ(connections[0].at("requests"), 2) << "32 MB at 25 MB/s: the second answer was under way";
    const int64_t sent = total(connections, "downloadBytes");
    EXPECT_GT(worker->byteCount, 40000000);
    EXPECT_LE(worker->byteCount, sent);
    // What was sent and not counted was still on its way when the stage
    // ended: at most a few socket buffers.
    EXPECT_LT(sent - worker->byteCount, 16 * 1024 * 1024);
    // The time of the last byte counted: a receive that a loaded machine
    // holds up past the end makes it late by the stall, never early.
    EXPECT_GE(worker->elapsedMillis, 1900);
    EXPECT_LE(worker->elapsedMillis, 2500);
}

// Every answer asks to close: each request needs a connection of its own,
// and the one before is closed, not left behind.
TEST(LegacyHttpDownload, ClosedConnectionsAreReplacedWithoutLeakingDescriptors)
{
    ServerProcess server({"--http-port", "any", "--http-close"});
    auto worker = workerFor(server, 1);
    const size_t before = openDescriptors();
    download(*worker);
    EXPECT_EQ(openDescriptors(), before);

    const auto connections = httpConnections(server);
    EXPECT_GE(connections.size(), 3u) << "one connection per request";
    for (const auto& c : connections)
        EXPECT_EQ(c.at("requests"), 1);
    EXPECT_LE(worker->byteCount, total(connections, "downloadBytes"));
    EXPECT_GT(worker->byteCount, 2 * 32000000) << "whole answers came over the later connections";
}

// The server resets every connection once it has sent so many bytes: in the
// middle of an answer, or right after a whole one, when the next request may
// meet the reset on its way out or while its answer is awaited. The stage
// goes on over a new connection each time, with SIGPIPE at its default
// (deadly) action.
TEST(LegacyHttpDownload, ResetConnectionsAreReplacedAndTheStageGoesOn)
{
    struct sigaction pipe {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe), 0);
    ASSERT_EQ(pipe.sa_handler, SIG_DFL);
    for (const int64_t resetAfter : {int64_t(3000000), int64_t(32000000)}) {
        SCOPED_TRACE(resetAfter);
        ServerProcess server({"--http-port", "any", "--reset-after-bytes", std::to_string(resetAfter)});
        auto worker = workerFor(server, 2);
        download(*worker);

        const auto connections = httpConnections(server);
        int resets = 0;
        for (const auto& c : connections)
            resets += c.at("end") == "reset-after-bytes";
        EXPECT_GE(resets, 3);
        EXPECT_GT(worker->byteCount, 3 * resetAfter);
        EXPECT_LE(worker->byteCount, total(connections, "downloadBytes"));
        EXPECT_GE(worker->elapsedMillis, 1900) << "the stage ran its whole time";
    }
}

// The worker's connection was reset, and the reset already read, before
// its request goes out: sending then fails with EPIPE, which with SIGPIPE at
// its default action would end the process unless the send says otherwise.
TEST(LegacyHttpDownload, RequestOnAResetConnectionGoesOverANewOne)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = bindLoopback(listener);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ::close(accepted);
    ::close(listener);
    pollfd watch{client, POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, 3000), 1);
    char byte;
    ASSERT_EQ(::recv(client, &byte, 1, 0), -1);
    ASSERT_EQ(errno, ECONNRESET);

    ServerProcess server({"--http-port", "any"});
    auto worker = workerFor(server, 1);
    worker->socket.store(client);
    Http::runHttpDownloadStage(*worker, nullptr);
    ::close(worker->socket.exchange(-1));
    EXPECT_GT(worker->byteCount, 0);
    EXPECT_EQ(httpConnections(server).size(), 1u);
}

// An error page is no download: nothing counts and the stage ends at once.
TEST(LegacyHttpDownload, ErrorStatusCountsNothing)
{
    ServerProcess server({"--http-port", "any", "--http-status", "download=404"});
    auto worker = workerFor(server, 5);
    const auto start = Clock::now();
    download(*worker);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(worker->byteCount, 0);
    const auto connections = httpConnections(server);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].at("requests"), 1);
}

// The download's own connections take the source the options ask for, as
// the engine's and the HTTP client's do.
TEST(LegacyHttpConnect, BindsToTheRequestedSource)
{
    ServerProcess server({"--http-port", "any", "--http-status", "download=404"});
    auto worker = workerFor(server, 1);
    worker->binding = BindSetting{BindSetting::Address, "127.0.0.2"};
    download(*worker);
    const auto connections = httpConnections(server);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].at("peer"), "127.0.0.2");

    errno = 0;
    EXPECT_EQ(Http::connectWithTimeout(worker->addresses, worker->port, BindSetting{BindSetting::Address, "300.1.1.1"}),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Http::connectWithTimeout(nullptr, worker->port, BindSetting{}), -1);
}

TEST(LegacyHttpConnect, RefusedConnectionEndsTheRunWithItsName)
{
    // A port that was just free: nothing listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = bindLoopback(probe);
    ::close(probe);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CLI::installCLILogger(boost::make_shared<Posix::SystemClock>(),
                                  boost::make_shared<Posix::ThreadFactory>());
            setGlobalLogger(CLI::currentCLILogger());
            LegacyWorkerContext worker;
            worker.addresses = Posix::NameResolver().resolve("127.0.0.1");
            worker.port = ntohs(address.sin_port);
            Http::legacyConnect(worker);
        },
        // The child runs the test anew, with a port of its own.
        testing::ExitedWithCode(2),
        "\\[error\\] Connection - Connection refused: 127\\.0\\.0\\.1 port [0-9]+ \\(ConnectionRefusedException\\)\n");
}

// Beside other workers, a refused connection is raised for the flow to act
// on once they have stopped; the worker's stage does not run.
TEST(LegacyHttpConnect, RefusedConnectionBesideOtherWorkersIsRaised)
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = bindLoopback(probe);
    ::close(probe);
    LegacyWorkerContext worker;
    worker.addresses = Posix::NameResolver().resolve("127.0.0.1");
    worker.port = ntohs(address.sin_port);
    worker.lock = Posix::ThreadFactory().createLock();
    worker.failure = boost::make_shared<Kestrun::LegacyFailure>();
    worker.testDurationSeconds = 5;
    worker.url = "http://127.0.0.1/kestrun/upload";
    EXPECT_FALSE(Http::legacyConnect(worker));
    EXPECT_TRUE(worker.stopped());
    EXPECT_EQ(worker.failure->code, "ConnectionRefusedException");
    // Named with the address and the port that refused.
    EXPECT_EQ(worker.failure->message, "Connection refused: 127.0.0.1 port " + std::to_string(worker.port));
    EXPECT_EQ(worker.failure->context, "Connection");
    EXPECT_EQ(worker.socket.load(), -1);

    // A stage of a stopped test ends at once.
    const auto start = Clock::now();
    Http::runHttpDownloadStage(worker, nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(worker.byteCount, 0);
    EXPECT_FALSE(worker.failure->raise("Other", "later", "failure")) << "the first failure stands";
    EXPECT_EQ(worker.failure->code, "ConnectionRefusedException");
}

TEST(LegacyHttpConnect, FailuresAreNamedByTheirCause)
{
    EXPECT_EQ(Http::connectionFailureName(ECONNREFUSED), "ConnectionRefusedException");
    EXPECT_EQ(Http::connectionFailureName(EHOSTUNREACH), "NoRouteToHostException");
    EXPECT_EQ(Http::connectionFailureName(ETIMEDOUT), "TimeoutException");
    EXPECT_EQ(Http::connectionFailureName(EADDRNOTAVAIL), "UnknownException");
}

// The upload counts what the server received, its requests' headers
// included, up to the stage's end, where the POST under way is cut off
// (what was on its way then is no more than a send buffer): every POST
// over the one connection the stage keeps, with no handshake or slow start
// per request and no local port used up per request; every POST but the
// last carried the whole body. The stage lasts its time.
TEST(LegacyHttpUpload, CountsWhatTheServerReceived)
{
    ServerProcess server({"--http-port", "any"});
    auto worker = workerFor(server, 2);
    Http::runHttpUploadStage(*worker, requestFactory());
    const auto connections = httpConnections(server);
    ASSERT_EQ(connections.size(), 1u);
    const int64_t received = connections[0].at("bytesReceived").to_number<int64_t>();
    EXPECT_GT(worker->byteCount, 0);
    EXPECT_LE(worker->byteCount, received);
    EXPECT_GE(worker->byteCount, received - 16 * 1024 * 1024);
    EXPECT_GE(worker->elapsedMillis, 2000);
    EXPECT_LE(worker->elapsedMillis, 2100) << "a POST outlasted the stage";
    const int64_t requests = connections[0].at("requests").to_number<int64_t>();
    const int64_t bodies = connections[0].at("uploadBytes").to_number<int64_t>();
    EXPECT_GE(bodies, (requests - 1) * 200882);
    EXPECT_LE(bodies, requests * 200882);
}

// A server of the test's own that answers the first request on its only
// connection with the given text and then falls silent, until the client
// leaves.
class SilentServer {
public:
    explicit SilentServer(std::string answer) : m_answer(std::move(answer))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_address = bindLoopback(m_listener);
        EXPECT_EQ(::listen(m_listener, 4), 0);
        m_thread = std::thread([this] { serve(); });
    }
    ~SilentServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return ntohs(m_address.sin_port); }

private:
    void serve()
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        ::send(fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
        // Silence, while the client waits; bounded, should it never leave.
        pollfd watch{fd, POLLIN, 0};
        for (int i = 0; i < 300 && ::poll(&watch, 1, 100) == 0; ++i) {
        }
        ::close(fd);
    }

    std::string m_answer;
    int m_listener = -1;
    sockaddr_in m_address{};
    std::thread m_thread;
};

// A server that stops sending, before its header or in the middle of the
// body, holds the stage no longer than its time, and the stage's time is
// the wall clock's: what came over what passed, not over the moment of the
// last byte.
TEST(LegacyHttpDownload, SilentServerHoldsTheStageForItsTimeAndNoLonger)
{
    struct Case {
        const char* name;
        std::string answer;
        int64_t bytes;
    } cases[] = {
        {"BeforeTheHeader", "", 0},
        {"InTheHeader", "HTTP/1.1 200 OK\r\nContent-Len", 0},
        {"AfterPartOfTheBody", "HTTP/1.1 200 OK\r\nContent-Length: 32000000\r\n\r\n" + std::string(100000, 'x'),
         100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentServer server(c.answer);
        auto worker = boost::make_shared<LegacyWorkerContext>();
        worker->testDurationSeconds = 1;
        worker->url = "http://127.0.0.1/kestrun/upload";
        worker->port = server.port();
        worker->lock = Posix::ThreadFactory().createLock();
        worker->addresses = Posix::NameResolver().resolve("127.0.0.1");
        const auto start = Clock::now();
        download(*worker);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_GE(took, 1000);
        EXPECT_LT(took, 2500) << "the stage ended long after its time";
        EXPECT_EQ(worker->byteCount, c.bytes);
        EXPECT_GE(worker->elapsedMillis, 1000) << "the stage's time, not its last byte's";
        EXPECT_LE(worker->elapsedMillis, took);
    }
}

// The plain HTTP peer (see plain_http_peer.py) with a hostile answer for
// the latency document and the upload, or with its whole answers file
// given, serving the latency document otherwise; it logs what its kernel
// counted on each connection.
class HostilePeer {
public:
    explicit HostilePeer(const std::string& answer)
        : HostilePeer(WholeFile, std::string(R"({"/kestrun/latency.txt": )") + answer + R"(, "/kestrun/upload": )" +
                                     answer + "}")
    {
    }
    enum Whole { WholeFile };
    HostilePeer(Whole, const std::string& answersFile)
    {
        const std::string dir = TestSupport::makeTempDir("hostile");
        const std::string answers = dir + "/answers.json";
        std::ofstream(answers) << answersFile;
        std::filesystem::create_directories(dir + "/kestrun");
        std::ofstream(dir + "/kestrun/latency.txt") << "test=test\n";
        m_tcpLog = dir + "/tcp.log";
        m_process = std::make_unique<TestSupport::ChildProcess>(
            std::vector<std::string>{"python3", std::string(KESTRUN_TOOLS_DIR) + "/plain_http_peer.py", "--root", dir,
                                     "--answers", answers, "--tcp-log", m_tcpLog});
        std::string line;
        EXPECT_TRUE(m_process->waitForLine("listening on", line, 20000));
        m_port = TestSupport::portFromListeningLine(line);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/kestrun/upload"; }
    // The data bytes that the peer's kernel received on the connections
    // that have ended, and how many there were.
    std::pair<int64_t, size_t> received() const
    {
        const auto connections = TestSupport::jsonLinesOnceQuiet(m_tcpLog);
        int64_t bytes = 0;
        for (const auto& connection : connections)
            bytes += connection.at("bytes_received").to_number<int64_t>();
        return {bytes, connections.size()};
    }

private:
    std::string m_tcpLog;
    std::unique_ptr<TestSupport::ChildProcess> m_process;
    int m_port = -1;
};

// A peer that closes each kept connection 100 ms after its answer, whatever
// came meanwhile, as a server whose idle connections time out does: each
// later request goes into a connection the peer is closing, and the HTTP
// library sends it again over a new one by itself. Its time is that of the
// request that was answered, on loopback a millisecond or so, never the
// 100 ms it waited on the dead connection first.
TEST(LegacyHttpAnswers, RequestSentAgainOverANewConnectionIsTimedThere)
{
    HostilePeer peer(HostilePeer::WholeFile, R"({"close_kept": {"every": 1, "delay_ms": 100}})");
    const std::string missed = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
        LegacyWorkerContext worker;
        worker.latencyCount = 5;
        worker.url = peer.url();
        worker.lock = Posix::ThreadFactory().createLock();
        worker.failure = boost::make_shared<Kestrun::LegacyFailure>();
        const auto start = Clock::now();
        Http::runHttpLatencyStage(worker, requestFactory());
        const auto took = Clock::now() - start;
        if (worker.stopped())
            return "failed: " + worker.failure->message;
        // The peer's closing was waited for: four requests went into a
        // connection it was closing.
        EXPECT_GE(took, std::chrono::milliseconds(400));
        if (worker.latencyMicros >= 30000 || worker.jitterMicros >= 30000)
            return "latency " + std::to_string(worker.latencyMicros) + " us, jitter " +
                   std::to_string(worker.jitterMicros) + " us";
        return "";
    });
    EXPECT_EQ(missed, "");
}

// Servers that do not answer within the stage: one answers the first POST
// and then nothing, one reads each body slowly (50 KB a second, a POST of
// four seconds), one takes in every POST and answers none, one is too busy
// to take the connection at all (its queue of connections is full). The
// stage ends at its time, the POST under way cut off there, with what the
// server's kernel received over it, as the download counts a server that
// stalls. A stage that took in a whole POST and had none answered keeps
// what arrived, and a failure that says so, for the flow to end the run
// with should no POST of the whole direction have been accepted (a server
// that answers each POST late is slow, not silent). A stage that measured
// nothing keeps the time-out. Counted at answers, the first counted its
// one answer, the second nothing and its time-out, and both lost what
// arrived meanwhile.
TEST(LegacyHttpUpload, UnansweredPostsCountWhatTheServersKernelReceived)
{
    struct Case {
        const char* name;
        const char* answers; // none: a server of the test's own whose queue is full
        int64_t atLeast;     // bytes the server's kernel must show
        bool measures;       // else the stage counts nothing and keeps the time-out
        int accepted;        // POSTs answered with their count
        bool unanswered;     // a whole POST taken in, none answered
    } cases[] = {
        {"answers once, then falls silent", R"({"/kestrun/upload": {"silent": true, "after": 1}})", 2 * 200882,
         true, 1, false},
        {"reads slowly", R"({"/kestrun/upload": {"read_rate": 50000}})", 50000, true, 0, false},
        {"answers nothing", R"({"/kestrun/upload": {"silent": true}})", 200882, true, 0, true},
        {"answers each POST 3 s late", R"({"/kestrun/upload": {"delay_ms": 3000}})", 200882, true, 0, true},
        {"takes no connection", nullptr, 0, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<HostilePeer> peer;
        int full = -1;
        std::vector<int> queued;
        std::string url;
        if (c.answers) {
            peer = std::make_unique<HostilePeer>(HostilePeer::WholeFile, c.answers);
            url = peer->url();
        } else {
            // A listener with no room: its one place taken, it drops every
            // further handshake.
            full = ::socket(AF_INET, SOCK_STREAM, 0);
            const sockaddr_in address = bindLoopback(full);
            ASSERT_EQ(::listen(full, 0), 0);
            for (int i = 0; i < 2; ++i) {
                queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
                ::connect(queued.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/kestrun/upload";
        }
        LegacyWorkerContext worker;
        worker.testDurationSeconds = 2;
        worker.url = url;
        worker.lock = Posix::ThreadFactory().createLock();
        worker.failure = boost::make_shared<Kestrun::LegacyFailure>();
        const auto start = Clock::now();
        Http::runHttpUploadStage(worker, requestFactory());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_FALSE(worker.stopped()) << worker.failure->message;
        EXPECT_GE(worker.elapsedMillis, 2000) << "the stage's time";
        EXPECT_LE(worker.elapsedMillis, 2100);
        EXPECT_LT(took, 2500) << "a POST outlasted the stage";
        int64_t received = 0;
        if (peer) {
            size_t connections = 0;
            std::tie(received, connections) = peer->received();
            std::printf("%s: counted %lld bytes of the %lld the server's kernel received\n", c.name,
                        static_cast<long long>(worker.byteCount), static_cast<long long>(received));
            EXPECT_EQ(connections, 1u);
            EXPECT_GE(received, c.atLeast);
        }
        if (c.measures) {
            // Loopback loses nothing, and the cut came long after the last
            // acknowledgement could be on its way.
            EXPECT_LE(worker.byteCount, received);
            EXPECT_GE(worker.byteCount, received - 64 * 1024);
            EXPECT_FALSE(worker.failureWithoutData.raised.load());
            EXPECT_EQ(worker.postsAccepted, c.accepted);
            EXPECT_EQ(worker.unanswered.raised.load(), c.unanswered);
            if (c.unanswered) {
                EXPECT_EQ(worker.unanswered.code, "TimeoutException");
                EXPECT_EQ(worker.unanswered.message.rfind("No POST was accepted within the stage: ", 0), 0u)
                    << worker.unanswered.message;
            }
        } else {
            EXPECT_EQ(worker.byteCount, 0);
            EXPECT_TRUE(worker.failureWithoutData.raised.load());
            EXPECT_EQ(worker.failureWithoutData.code, "TimeoutException");
            EXPECT_EQ(worker.failureWithoutData.context, "HTTPUpload");
        }
        for (const int fd : queued)
            ::close(fd);
        if (full >= 0)
            ::close(full);
    }
}

// An answer of the latency document or of an upload that does not end, or
// is far longer than such an answer can be, is read no further than a small
// bound: the stage fails at once, in its own words, with nothing piled up.
// An answer whose header does not end, in one line or in ever more lines,
// is called too long (the HTTP library says "Out of memory", or that it
// failed to receive).
TEST(LegacyHttpAnswers, EndlessOrOversizedAnswersFailTheStageAtOnce)
{
    const std::string larger =
        "Failed writing received data to disk/application: the answer is larger than the limit of 65536 bytes";
    const std::pair<const char*, std::string> answers[] = {
        {R"({"endless": true})", larger},
        {R"({"chunked_endless": true})", larger},
        {R"({"length": 67108864})", larger},
        {R"({"endless_header": true})", "The answer's header is too long: a line of it did not end within 102400 bytes"},
        {R"({"endless_header": "lines"})", "The answer's header is too long: Too large response headers: "},
    };
    for (const auto& [answer, message] : answers) {
        SCOPED_TRACE(answer);
        HostilePeer peer(answer);
        const std::pair<Http::LegacyStageFunction, const char*> stages[] = {
            {&Http::runHttpLatencyStage, "HTTPLatency"}, {&Http::runHttpUploadStage, "HTTPUpload"}};
        for (const auto& [stage, context] : stages) {
            LegacyWorkerContext worker;
            worker.testDurationSeconds = 5;
            worker.latencyCount = 3;
            worker.url = peer.url();
            worker.lock = Posix::ThreadFactory().createLock();
            worker.failure = boost::make_shared<Kestrun::LegacyFailure>();
            const auto start = Clock::now();
            stage(worker, requestFactory());
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
            ASSERT_TRUE(worker.stopped());
            EXPECT_EQ(worker.failure->code, "UnknownException");
            // The message, or its start where the library names sizes.
            EXPECT_EQ(worker.failure->message.rfind(message, 0), 0u) << worker.failure->message;
            EXPECT_EQ(worker.failure->context, context);
        }
    }
}

TEST(LegacyHttpUpload, BodyIsTheFixedForm)
{
    const std::string& body = Http::legacyUploadBody();
    EXPECT_EQ(body.size(), 200882u);
    EXPECT_EQ(body.rfind("&entry1=ABCDEFGHIJABCDEFGHIJ", 0), 0u);
    EXPECT_NE(body.find("&entry199="), std::string::npos);
    EXPECT_EQ(body.find("&entry200="), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 10), "ABCDEFGHIJ");
}

TEST(LegacyHttpUpload, SizeAnswerIsCheckedAndBounded)
{
    EXPECT_EQ(Http::uploadedSize("size=200882", 200882), 200882);
    EXPECT_EQ(Http::uploadedSize("ok\nsize=1000 bytes", 200882), 1000);
    // The server cannot have received more than was sent.
    EXPECT_EQ(Http::uploadedSize("size=99999999999", 200882), 200882);
    for (const char* bad : {"", "size=", "size=0", "size=-5", "size=x1", "length=10", "size=99999999999999999999"})
        EXPECT_FALSE(Http::uploadedSize(bad, 200882).has_value()) << bad;
}

TEST(LegacyHttpLatency, TimesEachRequestOfTheLatencyDocument)
{
    ServerProcess server({"--http-port", "any", "--http-delay-ms", "30"});
    auto worker = workerFor(server, 1);
    Http::runHttpLatencyStage(*worker, requestFactory());
    EXPECT_GE(worker->latencyMicros, 30000);
    EXPECT_LT(worker->latencyMicros, 530000);
    EXPECT_GE(worker->lastLatencyMicros, 30000);
    const auto connections = httpConnections(server);
    ASSERT_EQ(connections.size(), 1u) << "the requests share one kept connection";
    EXPECT_EQ(connections[0].at("requests"), 3);

    // No request count, no request and no latency.
    ServerProcess idle({"--http-port", "any"});
    auto none = workerFor(idle, 1);
    none->latencyCount = 0;
    Http::runHttpLatencyStage(*none, requestFactory());
    EXPECT_EQ(none->latencyMicros, 0);
    EXPECT_TRUE(httpConnections(idle).empty());
}

struct HeaderCase {
    const char* name;
    std::vector<const char*> lines; // without line ends, ending with the empty line
    int status;
    int64_t contentLength;
    bool close;
};

class LegacyHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(LegacyHeader, ReadsStatusLengthAndClose)
{
    const HeaderCase& c = GetParam();
    Http::LegacyResponseHeader header;
    bool more = true;
    for (const char* line : c.lines)
        more = header.addLine(line);
    EXPECT_FALSE(more) << "the empty line ends the header";
    EXPECT_EQ(header.status, c.status);
    EXPECT_EQ(header.contentLength, c.contentLength);
    EXPECT_EQ(header.close, c.close);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LegacyHeader,
    testing::Values(
        HeaderCase{"Plain", {"HTTP/1.1 200 OK", "Content-Length: 32000000", ""}, 200, 32000000, false},
        HeaderCase{"AnyCaseAndBlanks", {"HTTP/1.0 200", "content-LENGTH:\t 12 ", "CONNECTION: Close", ""}, 200, 12,
                   true},
        HeaderCase{"CloseAmongTokens", {"HTTP/1.1 200 OK", "Connection: keep-alive, close", ""}, 200, -1, true},
        HeaderCase{"NotCloseInsideAWord", {"HTTP/1.1 200 OK", "Connection: closed", ""}, 200, -1, false},
        HeaderCase{"ErrorStatus", {"HTTP/1.1 404 Not Found", "Content-Length: 11", ""}, 404, 11, false},
        HeaderCase{"NoStatusLine", {"Content-Length: 5", "Content-Length: 5", ""}, -1, 5, false},
        HeaderCase{"StatusOfTwoDigits", {"HTTP/1.1 20 OK", ""}, -1, -1, false},
        // Above 2^32: a 32-bit reader would see 705032704.
        HeaderCase{"LengthAboveTwoToTheThirtyTwo", {"HTTP/1.1 200 OK", "Content-Length: 5000000000", ""}, 200,
                   5000000000, false},
        HeaderCase{"LengthNotANumber", {"HTTP/1.1 200 OK", "Content-Length: 12abc", ""}, 200, 0, false},
        HeaderCase{"LengthTooLong", {"HTTP/1.1 200 OK", "Content-Length: 9999999999999999999999", ""}, 200, 0,
                   false},
        HeaderCase{"LengthsThatDisagree", {"HTTP/1.1 200 OK", "Content-Length: 10", "Content-Length: 11", ""}, 200,
                   0, false},
        HeaderCase{"ChunkedBodyHasNoUsableLength",
                   {"HTTP/1.1 200 OK", "Content-Length: 10", "Transfer-Encoding: chunked", ""}, 200, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader on a real descriptor: one byte at a time, interim answers
// skipped, an over-long line cut without its rest becoming a line, and the
// body left unread.
TEST(LegacyHeaderReader, ReadsOneHeaderAndNotOneByteMore)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string longValue(3000, 'x');
    const std::string text = "HTTP/1.1 100 Continue\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nX-Long: " +
                             longValue + "Content-Length: 999\r\nContent-Length: 4\r\n\r\nbody";
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    Http::LegacyResponseHeader header;
    EXPECT_EQ(Http::readResponseHeader(ends[0], header), Http::HeaderRead::Complete);
    EXPECT_EQ(header.status, 200);
    EXPECT_EQ(header.contentLength, 4);
    char rest[8] = {};
    EXPECT_EQ(::read(ends[0], rest, sizeof rest), 4);
    EXPECT_STREQ(rest, "body");

    // Nothing more: the stream ended before an answer began.
    EXPECT_EQ(Http::readResponseHeader(ends[0], header), Http::HeaderRead::Closed);
    ::close(ends[0]);

    // The stream ends inside the header.
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "HTTP/1.1 200 OK\r\nContent-", 25), 25);
    ::close(ends[1]);
    EXPECT_EQ(Http::readResponseHeader(ends[0], header), Http::HeaderRead::Failed);
    ::close(ends[0]);

    char line[16];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "ab\r\ncd", 6), 6);
    ::close(ends[1]);
    EXPECT_EQ(Http::readHeaderLine(ends[0], line, sizeof line), 4);
    EXPECT_STREQ(line, "ab");
    EXPECT_EQ(Http::readHeaderLine(ends[0], line, sizeof line), -2) << "the end came before the line end";
    EXPECT_STREQ(line, "cd");
    EXPECT_EQ(Http::readHeaderLine(ends[0], line, sizeof line), 0);
    ::close(ends[0]);
}

TEST(LegacyHeaderReader, EndlessHeaderIsRefused)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // A header that goes on past the bound, written while the other side
    // reads; the writer stops quietly once the reader has given up.
    std::thread writer([fd = ends[1]] {
        const std::string line = "X-Filler: " + std::string(100, 'y') + "\r\n";
        std::string text = "HTTP/1.1 200 OK\r\n";
        while (text.size() < 2 * Http::MaxHeaderBytes)
            text += line;
        for (size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    Http::LegacyResponseHeader header;
    EXPECT_EQ(Http::readResponseHeader(ends[0], header), Http::HeaderRead::TooLong);
    ::close(ends[0]);
    writer.join();
}

} // namespace
