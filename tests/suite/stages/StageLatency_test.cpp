// The latency stage against the real reference test server on loopback (its
// knobs are the ground truth), a scripted loopback peer where the server
// cannot misbehave as needed, and a stand-in HTTP client for the fallback.
#include "suite/stages/StageLatency.h"

#include "common/RecordingProgressListener.h"
#include "common/ServerProcess.h"
#include "suite/stages/LoopbackPeer.h"
#include "suite/support/Continues.h"
#include "suite/support/LogCapture.h"
#include "suite/support/Loopback.h"

#include "suite/AESEncryptor.h"
#include "suite/CommandEncryptor.h"
#include "suite/LatencyMethod.h"
#include "suite/SocketFactory.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/config/NetworkInfo.h"
#include "suite/config/StageKinds.h"
#include "suite/config/Suite.h"
#include "suite/posix/Socket.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stages/LatencyStatistics.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Avemo;

using TestServerSupport::ServerProcess;
using TestSupport::RecordingProgressListener;

namespace {

// A round trip on loopback never takes this much beyond the server's delay,
// even on a loaded machine under a sanitizer; the lower bound is exact.
constexpr int64_t CeilingMicros = 1000000;

// Answers every request at once on a thread of its own, as the real client
// does, and counts the requests and their URLs.
class StandInHttp : public Http::IFactory {
public:
    explicit StandInHttp(bool transportOk = true, long status = 200, int delayMillis = 2)
        : m_ok(transportOk), m_status(status), m_delayMillis(delayMillis)
    {
    }
    ~StandInHttp() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (std::thread& t : m_threads)
            t.join();
    }

    boost::shared_ptr<Http::IRequest> createRequest(const boost::shared_ptr<Http::IEventHandler>& handler,
                                                    int64_t timeoutMillis) override
    {
        timeouts.push_back(timeoutMillis);
        return boost::make_shared<Request>(this, handler);
    }

    std::vector<std::string> urls() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_urls;
    }
    std::vector<int64_t> timeouts; // written on the stage's thread only

private:
    class Response : public Http::IResponse {
    public:
        Response(bool ok, long status) : m_ok(ok), m_status(status) {}
        bool isOk() override { return m_ok; }
        long statusCode() override { return m_status; }
        const std::string& body() override { return m_body; }
        std::string contentType() override { return "text/plain"; }
        Error error() override { return m_ok ? Error() : Error(15, 7, "Couldn't connect to server"); }

    private:
        bool m_ok;
        long m_status;
        std::string m_body = "test=test";
    };

    class Request : public Http::IRequest {
    public:
        Request(StandInHttp* owner, boost::shared_ptr<Http::IEventHandler> handler)
            : m_owner(owner), m_handler(std::move(handler))
        {
        }
        bool isValid() override { return true; }
        void execute() override
        {
            {
                std::lock_guard<std::mutex> guard(m_owner->m_mutex);
                m_owner->m_urls.push_back(m_url);
            }
            auto handler = m_handler;
            auto response = boost::make_shared<Response>(m_owner->m_ok, m_owner->m_status);
            const std::string id = requestId();
            const int delay = m_owner->m_delayMillis;
            std::lock_guard<std::mutex> guard(m_owner->m_mutex);
            m_owner->m_threads.emplace_back([handler, response, id, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                handler->onComplete(id, response);
            });
        }
        bool setUrl(const std::string& url) override
        {
            m_url = url;
            return true;
        }
        bool setMethod(int) override { return true; }
        bool setPostData(const std::string&, const std::string&) override { return true; }
        bool setMaxResponseSize(int) override { return true; }

    private:
        StandInHttp* m_owner;
        boost::shared_ptr<Http::IEventHandler> m_handler;
        std::string m_url;
    };

    bool m_ok;
    long m_status;
    int m_delayMillis;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_urls;
    std::vector<std::thread> m_threads;
};

ServerEntry loopbackServer(uint16_t port, const std::string& url = std::string())
{
    ServerEntry entry(7, url, "127.0.0.1", port);
    entry.verifyAddresses = 0;
    return entry;
}

// One suite with one latency stage over the given servers.
struct LatencyRun {
    explicit LatencyRun(const std::vector<ServerEntry>& servers, uint32_t pingCount = 3, int method = LatencyMean,
                   boost::shared_ptr<Http::IFactory> http = nullptr, bool rotation = false,
                   boost::shared_ptr<ISocketFactory> sockets = boost::make_shared<SocketFactory>(),
                   boost::shared_ptr<ISystemClock> system = boost::make_shared<Posix::SystemClock>())
    {
        Config::Suite config;
        config.setTestServers(servers);
        config.setCommandRotationEnabled(rotation);
        stageConfig.pingCount = pingCount;
        stageConfig.latencyMethod = method;
        config.addStage(stageConfig);
        auto threads = boost::make_shared<Posix::ThreadFactory>();
        auto clock = boost::make_shared<SuiteClock>(SuiteClock::Monotonic, std::move(system));
        suite = Suite::create(config, std::move(sockets), clock, threads, std::move(http));
        suite->setProgressListener(listener);
    }

    boost::shared_ptr<StageLatency> makeStage(const Config::Stage& stage)
    {
        auto resolver = suite->createConnectionStrategy(stage, ConnectionScope::initial).first;
        return boost::make_shared<StageLatency>(suite, stage, nullptr, resolver, nullptr);
    }
    boost::shared_ptr<StageLatency> makeStage() { return makeStage(stageConfig); }

    // Runs the stage on this thread, then lets its connection go.
    boost::shared_ptr<StageLatency> run()
    {
        boost::shared_ptr<StageLatency> stage = makeStage();
        stage->run();
        stage->close();
        return stage;
    }

    Config::Latency stageConfig;
    boost::shared_ptr<RecordingProgressListener> listener = boost::make_shared<RecordingProgressListener>();
    boost::shared_ptr<Suite> suite;
};

std::vector<int64_t> latestSamples(const std::vector<Reading>& readings)
{
    std::vector<int64_t> samples;
    for (const Reading& reading : readings)
        samples.push_back(reading.currentLatency);
    return samples;
}

// ---------------------------------------------------------------------------
// Pings against the server's delays

struct DelayCase {
    int method;
    int64_t expectedMicros; // over the delays 10, 30 and 20 ms
};

class StageLatencyDelays : public ::testing::TestWithParam<DelayCase> {};

TEST_P(StageLatencyDelays, MethodsAndJitterFollowTheServersDelays)
{
    ServerProcess server({"--ping-delay-ms", "10,30,20"});
    LatencyRun setup({loopbackServer(server.port())}, 3, GetParam().method);
    boost::shared_ptr<StageLatency> stage = setup.run();

    RecordingProgressListener& heard = *setup.listener;
    ASSERT_EQ(heard.errors.size(), 0u) << heard.errors[0].message();
    ASSERT_EQ(heard.completions.size(), 1u);
    ASSERT_EQ(heard.progress.size(), 3u);

    // Each sample spans the server's delay for that ping, in arrival order:
    // sample = delay + excess, the excess being the loopback round trip and
    // the scheduling of a busy machine, never negative.
    const std::deque<int64_t>& samples = stage->samples();
    ASSERT_EQ(samples.size(), 3u);
    const int64_t delays[] = {10000, 30000, 20000};
    int64_t maxExcess = 0;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(samples[i], delays[i]) << "ping " << i;
        EXPECT_LT(samples[i], delays[i] + CeilingMicros) << "ping " << i;
        maxExcess = std::max(maxExcess, samples[i] - delays[i]);
    }
    EXPECT_EQ(latestSamples(heard.progress), std::vector<int64_t>(samples.begin(), samples.end()));

    // Adding at most maxExcess to each sample moves every order statistic,
    // every mean and the jitter by at most maxExcess.
    const Reading& final = heard.completions[0];
    EXPECT_EQ(final.latency, latencyByMethod(samples, GetParam().method));
    EXPECT_GE(final.latency, GetParam().expectedMicros);
    EXPECT_LE(final.latency, GetParam().expectedMicros + maxExcess);
    // (20 + 10) / 2 ms between consecutive delays, whatever the method.
    EXPECT_EQ(final.jitter, latencyJitter(samples));
    EXPECT_NEAR(static_cast<double>(final.jitter), 15000.0, static_cast<double>(maxExcess + 1)); // +1: truncation
    EXPECT_EQ(final.currentLatency, samples.back());
    EXPECT_DOUBLE_EQ(final.progress, 1.0);
    EXPECT_EQ(final.measuredOverHttp, 0u);
    EXPECT_FALSE(final.error.isError());
    EXPECT_DOUBLE_EQ(heard.progress[0].progress, 1.0 / 3.0);
    EXPECT_EQ(heard.versions, std::vector<std::string>{"1.0.0 testserver"});
}

INSTANTIATE_TEST_SUITE_P(Methods, StageLatencyDelays,
                         ::testing::Values(DelayCase{LatencyMean, 20000}, DelayCase{LatencyTrimmedMean, 15000},
                                           DelayCase{LatencyMin, 10000}, DelayCase{LatencyMedian, 20000}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                             return latencyMethodName(info.param.method, false);
                         });

// ---------------------------------------------------------------------------
// Replies paired with their own request

// The server adds a line of its own to the greeting, the address reply and
// every PING reply (the first in the same segment as the greeting). Each
// request still gets its own reply: the address, and every sample at least
// the server's delay.
TEST(StageLatency, LinesTheServerAddsAreNoReplyToALaterRequest)
{
    ServerProcess server({"--ping-delay-ms", "20", "--extra-line", "HI,GETIP,PING"});
    LatencyRun setup({loopbackServer(server.port())}, 5, LatencyMean);
    boost::shared_ptr<StageLatency> stage = setup.run();

    RecordingProgressListener& heard = *setup.listener;
    ASSERT_EQ(heard.errors.size(), 0u) << heard.errors[0].message();
    ASSERT_EQ(heard.completions.size(), 1u);
    ASSERT_EQ(heard.networkInfos.size(), 1u);
    EXPECT_EQ(heard.networkInfos[0].externalIp, "127.0.0.1");
    ASSERT_EQ(stage->samples().size(), 5u);
    for (int64_t sample : stage->samples()) {
        EXPECT_GE(sample, 20000);
        EXPECT_LT(sample, 20000 + CeilingMicros);
    }
}

// The stamp of each PING the peer has seen, in order.
class Stamps {
public:
    std::string note(const std::string& chunk)
    {
        std::string stamp = chunk.substr(5);
        while (!stamp.empty() && (stamp.back() == '\n' || stamp.back() == '\r'))
            stamp.pop_back();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stamps.push_back(stamp);
        return stamp;
    }
    // The stamp of the PING before the latest; empty for the first.
    std::string previous() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_stamps.size() < 2 ? std::string() : m_stamps[m_stamps.size() - 2];
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_stamps;
};

// Lines that arrive after the request was sent but answer another one are
// skipped: an earlier ping's reply (it carries that ping's stamp, even as a
// refusal), and, from a server that has shown that it repeats stamps, a
// line without one (a notice of its own; a number that only begins with the
// stamp is no stamp). The ping ends at its own reply, in whatever words,
// which comes a pause later. A bare "PONG" (a server that repeats nothing)
// answers the ping it follows.
TEST(StageLatency, APingEndsAtTheReplyThatCarriesItsStamp)
{
    for (const bool echoes : {true, false}) {
        SCOPED_TRACE(echoes ? "echoed" : "bare");
        auto stamps = std::make_shared<Stamps>();
        KestrunTest::LoopbackPeer peer(
            [echoes, stamps](int, const std::string& chunk) -> std::vector<std::string> {
                if (chunk.rfind("HI", 0) == 0)
                    return {"HELLO peer 1.2.3 build\n"};
                if (chunk.rfind("GETIP", 0) == 0)
                    return {"YOURIP 127.0.0.1\n"};
                const std::string stamp = stamps->note(chunk);
                if (!echoes)
                    return {"", "PONG\n"};
                const std::string previous = stamps->previous();
                if (previous.empty())
                    return {"", "OK " + stamp + "\n"};
                return {"PONG " + previous + "\nERROR " + previous + "\nYOURIP 10.0.0.9\nPONG " + stamp + "0\n",
                        "OK " + stamp + " PONG\n"};
            },
            40);
        LatencyRun setup({loopbackServer(peer.port())}, 3, LatencyMean);
        boost::shared_ptr<StageLatency> stage = setup.run();

        ASSERT_EQ(setup.listener->errors.size(), 0u) << setup.listener->errors[0].describe();
        ASSERT_EQ(stage->samples().size(), 3u);
        for (int64_t sample : stage->samples()) {
            EXPECT_GE(sample, 40000);
            EXPECT_LT(sample, 40000 + CeilingMicros);
        }
    }
}

// A server whose later replies only ever repeat an earlier ping's stamp
// gives those pings no sample: the ping fails when its one time-out is over,
// however many lines came, and the error says what came (the last line
// through the printable-text filter, and no more than a line's worth).
TEST(StageLatency, RepliesThatRepeatOnlyAnEarlierStampTimeOutSayingWhatCame)
{
    auto stamps = std::make_shared<Stamps>();
    KestrunTest::LoopbackPeer peer(
        [stamps](int, const std::string& chunk) -> std::vector<std::string> {
            if (chunk.rfind("HI", 0) == 0)
                return {"HELLO peer 1.2.3 build\n"};
            if (chunk.rfind("GETIP", 0) == 0)
                return {"YOURIP 127.0.0.1\n"};
            const std::string stamp = stamps->note(chunk);
            const std::string first = stamps->previous().empty() ? stamp : stamps->previous();
            if (first == stamp)
                return {"PONG " + stamp + "\n"};
            return {"PONG " + first + "\n", "PONG " + first + "\n", "PONG " + first + "\n",
                    "PONG " + first + " \x1b]0;title\x07 " + std::string(200, 'x') + "\n"};
        },
        150);
    LatencyRun setup({loopbackServer(peer.port())}, 3, LatencyMean);
    setup.stageConfig.networkTimeout = 1;
    const auto start = std::chrono::steady_clock::now();
    boost::shared_ptr<StageLatency> stage = setup.run();
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(stage->samples().size(), 1u);
    EXPECT_TRUE(setup.listener->completions.empty());
    ASSERT_EQ(setup.listener->errors.size(), 1u);
    ASSERT_FALSE(setup.listener->errors[0].causes().empty());
    const Error& tcp = *setup.listener->errors[0].causes()[0];
    EXPECT_EQ(tcp.message(), "Cannot read");
    ASSERT_FALSE(tcp.causes().empty());
    const std::string said = tcp.causes()[0]->message();
    EXPECT_EQ(said.rfind("Timed out after 1000 ms: 4 lines received, none answering the ping; the last: \"PONG ", 0), 0u)
        << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_EQ(said.find('\x07'), std::string::npos) << said;
    EXPECT_LT(said.size(), 200u) << said;
    EXPECT_EQ(said.substr(said.size() - 4), "\xE2\x80\xA6\"") << said; // an ellipsis, then the quote
    // One time-out of a second for the ping, not one per line that came.
    EXPECT_LT(took, std::chrono::milliseconds(1900));
}

// The test server answers in words of its own: each reply still ends the
// ping it answers (by the stamp it carries, or in turn when it carries
// none), and each sample spans the server's delay.
TEST(StageLatency, RepliesInTheServersOwnWordsAnswerTheirPings)
{
    for (const char* words : {"OK {stamp}", "{stamp} PONG", "PONG", "OK", "PONG {stamp} {stamp}"}) {
        SCOPED_TRACE(words);
        ServerProcess server({"--ping-delay-ms", "20", "--ping-reply", words});
        LatencyRun setup({loopbackServer(server.port())}, 3, LatencyMean);
        boost::shared_ptr<StageLatency> stage = setup.run();

        ASSERT_EQ(setup.listener->errors.size(), 0u) << setup.listener->errors[0].describe();
        ASSERT_EQ(setup.listener->completions.size(), 1u);
        ASSERT_EQ(stage->samples().size(), 3u);
        for (int64_t sample : stage->samples()) {
            EXPECT_GE(sample, 20000);
            EXPECT_LT(sample, 20000 + CeilingMicros);
        }
    }
}

// The address reply comes after its own time-out, while the first ping
// waits: it is that request's reply, not the ping's, though it carries no
// stamp and the server has repeated none yet.
TEST(StageLatency, AnAddressReplyAfterItsTimeOutIsNoPingsReply)
{
    KestrunTest::LogCapture log;
    KestrunTest::LoopbackPeer peer([](int, const std::string& chunk) -> std::vector<std::string> {
        if (chunk.rfind("HI", 0) == 0)
            return {"HELLO peer 1.2.3 build\n"};
        if (chunk.rfind("GETIP", 0) == 0)
            return {"", "", "", "", "", "", "YOURIP 127.0.0.1\n"}; // 1.2 s later
        const std::string stamp = chunk.substr(5, chunk.size() - 6);
        return {"", "", "", "OK " + stamp + "\n"}; // 600 ms later
    }, 200);
    LatencyRun setup({loopbackServer(peer.port())}, 2, LatencyMean);
    setup.stageConfig.networkTimeout = 1;
    boost::shared_ptr<StageLatency> stage = setup.run();

    ASSERT_EQ(setup.listener->errors.size(), 0u) << setup.listener->errors[0].describe();
    ASSERT_EQ(stage->samples().size(), 2u);
    for (int64_t sample : stage->samples())
        EXPECT_GE(sample, 600000);
}

// ---------------------------------------------------------------------------
// Stops of the process

size_t countLines(const KestrunTest::LogCapture& log, const std::string& part)
{
    size_t n = 0;
    for (const auto& line : log->lines())
        n += line.message.find(part) != std::string::npos;
    return n;
}

// A stop while a ping is out: the reply is timed by its arrival in the
// kernel, so the stop is in no sample and nothing is made again; the
// stage has its five samples, each the server's delay.
TEST(StageLatency, APingOutDuringAStopIsTimedByItsReplysArrival)
{
    ServerProcess server({"--ping-delay-ms", "200"});
    KestrunTest::LogCapture log;
    LatencyRun setup({loopbackServer(server.port())}, 5, LatencyMean);
    boost::shared_ptr<StageLatency> stage;
    {
        KestrunTest::Continues fg(std::chrono::milliseconds(300), false);
        stage = setup.run();
        ASSERT_EQ(fg.sent.load(), 1);
    }
    ASSERT_EQ(setup.listener->errors.size(), 0u) << setup.listener->errors[0].describe();
    ASSERT_EQ(setup.listener->completions.size(), 1u);
    EXPECT_DOUBLE_EQ(setup.listener->completions[0].progress, 1.0);
    ASSERT_EQ(stage->samples().size(), 5u);
    for (int64_t sample : stage->samples())
        EXPECT_GE(sample, 200000);
    EXPECT_EQ(countLines(log, "came across a stop of the process: no sample"), 0u);
    const std::vector<boost::json::object> connections = server.records("connection", 1, 5000);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].at("commands").at("PING").as_int64(), 5);
}

// A reader that comes to its reply late: every read returns 60 ms after the
// kernel handed it the bytes (a busy machine that runs other threads first,
// a stop of the process after the reply came).
class LateReads : public Posix::SocketApi {
public:
    ssize_t recv(int fd, void* buffer, size_t length, int flags) override
    {
        return late(Posix::SocketApi::recv(fd, buffer, length, flags));
    }
    ssize_t recvmsg(int fd, msghdr* message, int flags) override
    {
        return late(Posix::SocketApi::recvmsg(fd, message, flags));
    }

private:
    static ssize_t late(ssize_t n)
    {
        const int saved = errno;
        if (n > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        errno = saved;
        return n;
    }
};

class LateReadingSockets : public SocketFactory {
public:
    boost::shared_ptr<ISocket> createSocket(const boost::shared_ptr<ResolvedAddresses>& addresses, uint16_t port,
                                            uint8_t timeoutSeconds, int sendBufferSize,
                                            int receiveBufferSize) override
    {
        return boost::make_shared<Posix::Socket>(boost::make_shared<LateReads>(), addresses, port, timeoutSeconds,
                                                 sendBufferSize, receiveBufferSize);
    }
};

// A ping is timed from its send to its reply's arrival, as the kernel
// stamped it: the reader's lateness is no part of the round trip. The
// server answers at once on loopback, so every sample is far below the
// 60 ms each read comes late.
TEST(StageLatency, APingIsTimedAtItsReplysArrivalNotAtItsRead)
{
    ServerProcess server;
    ASSERT_TRUE(KestrunTest::waitForKernelStamps());
    LatencyRun setup({loopbackServer(server.port())}, 3, LatencyMean, nullptr, false,
                     boost::make_shared<LateReadingSockets>());
    const boost::shared_ptr<StageLatency> stage = setup.run();
    ASSERT_EQ(setup.listener->errors.size(), 0u) << setup.listener->errors[0].describe();
    ASSERT_EQ(stage->samples().size(), 3u);
    // Every read comes 60 ms late, so a stage that timed its reads has no
    // sample under that; the median leaves room for one reply that a busy
    // machine's loopback held up.
    std::vector<int64_t> samples(stage->samples().begin(), stage->samples().end());
    std::sort(samples.begin(), samples.end());
    EXPECT_LT(samples[1], 30000) << "the read's lateness was timed";
}

// The clock of a process that a stop held up in every sending: no round
// trip is a sample.
class StoppedInEverySending : public Posix::SystemClock {
public:
    bool stoppedDuring(int64_t, int64_t) override { return true; }
};

// A process that a stop held up in the sending of every ping: no round trip
// is free of a stop. The stage makes as many pings again as it has (six in
// all), then fails and says why, rather than going on without end or
// reporting a latency it did not measure. Its HTTP fallback is bound by the
// same count.
TEST(StageLatency, StoppedInEverySendingFailsSayingSo)
{
    ServerProcess server({"--ping-delay-ms", "100"});
    auto factory = boost::make_shared<StandInHttp>(true, 200, 100);
    LatencyRun setup({loopbackServer(server.port(), "http://127.0.0.1:1/kestrun/upload")}, 3, LatencyMean, factory,
                     false, boost::make_shared<SocketFactory>(), boost::make_shared<StoppedInEverySending>());
    setup.run();
    EXPECT_TRUE(setup.listener->completions.empty());
    EXPECT_TRUE(setup.listener->progress.empty());
    ASSERT_EQ(setup.listener->errors.size(), 1u);
    const Error& error = setup.listener->errors[0];
    ASSERT_EQ(error.causes().size(), 2u) << error.describe();
    EXPECT_EQ(error.causes()[0]->message(), "Every round trip came across a stop of the process") << error.describe();
    EXPECT_EQ(error.causes()[1]->message(), "Every round trip came across a stop of the process");
    const std::vector<boost::json::object> connections = server.records("connection", 1, 5000);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].at("commands").at("PING").as_int64(), 6);
    // The repeats were used up by the pings: the fallback warms its
    // connection and makes its three requests once each.
    EXPECT_EQ(factory->urls().size(), 4u);
}

// The HTTP fallback's requests are round trips too: one out during a
// continue is made again.
TEST(StageLatency, AnHttpRequestOutDuringAContinueIsMadeAgain)
{
    KestrunTest::ClosedLoopbackPort closed;
    auto factory = boost::make_shared<StandInHttp>(true, 200, 200);
    LatencyRun setup({loopbackServer(closed.port(), "http://127.0.0.1:8080/kestrun/upload")}, 3, LatencyMean,
                     factory);
    {
        KestrunTest::Continues fg(std::chrono::milliseconds(500), false);
        setup.run();
    }
    ASSERT_EQ(setup.listener->completions.size(), 1u);
    EXPECT_EQ(setup.listener->completions[0].measuredOverHttp, 1u);
    EXPECT_EQ(setup.listener->progress.size(), 3u);
    EXPECT_EQ(factory->urls().size(), 5u) << "the warming request, three samples and one made again";
}

TEST(StageLatency, PingCountZeroSendsFivePings)
{
    ServerProcess server;
    LatencyRun setup({loopbackServer(server.port())}, 0);
    boost::shared_ptr<StageLatency> stage = setup.run();

    EXPECT_EQ(stage->pingCount(), 5u);
    ASSERT_EQ(setup.listener->completions.size(), 1u);
    EXPECT_EQ(setup.listener->progress.size(), 5u);
    const std::vector<boost::json::object> connections = server.records("connection", 1, 5000);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].at("commands").at("PING").as_int64(), 5);
    EXPECT_EQ(connections[0].at("commands").at("GETIP").as_int64(), 1);
}

// ---------------------------------------------------------------------------
// The public address

TEST(StageLatency, RemoteAddressIsTheConnectedPeerNotTheStrategysNextServer)
{
    ServerProcess server;
    // Round robin over two servers: the stage connects to the first; asking
    // the strategy again would name the second.
    ServerEntry other = loopbackServer(server.port());
    other.host = "127.0.0.2";
    LatencyRun setup({loopbackServer(server.port()), other});
    Config::Stage stage = setup.stageConfig;
    stage.connectionStrategies[ConnectionScope::initial] =
        boost::make_shared<Config::RoundRobinConnectionStrategy>(2, 0);
    boost::shared_ptr<StageLatency> latency = setup.makeStage(stage);
    latency->run();
    latency->close();

    ASSERT_EQ(setup.listener->remoteIps.size(), 1u);
    EXPECT_EQ(setup.listener->remoteIps[0], "127.0.0.1");
    const NetworkInfo& info = setup.listener->networkInfos[0];
    EXPECT_EQ(info.externalIp, "127.0.0.1");
    EXPECT_EQ(info.internalIp, "127.0.0.1");
    EXPECT_EQ(setup.listener->completions.size(), 1u);
}

TEST(StageLatency, MalformedAddressRepliesLeaveTheAddressEmptyAndThePingsGoOn)
{
    for (const std::string reply : {"YOURIP\n", "YOURIP  10.0.0.1\n", "ERROR refused\n", "HELLO\n"}) {
        SCOPED_TRACE(reply);
        KestrunTest::LogCapture log;
        KestrunTest::LoopbackPeer peer([reply](int, const std::string& chunk) -> std::string {
            if (chunk.rfind("HI", 0) == 0)
                return "HELLO peer 1.2.3 build\n";
            if (chunk.rfind("GETIP", 0) == 0)
                return reply;
            return "PONG\n";
        });
        LatencyRun setup({loopbackServer(peer.port())});
        setup.run();

        ASSERT_EQ(setup.listener->networkInfos.size(), 1u);
        EXPECT_EQ(setup.listener->networkInfos[0].externalIp, "");
        EXPECT_EQ(log->count(LogWarning, "Failed parse ip response: " + reply), 1u);
        EXPECT_EQ(setup.listener->completions.size(), 1u);
        EXPECT_EQ(setup.listener->progress.size(), 3u);
    }
}

// ---------------------------------------------------------------------------
// Encryption

struct ModeCase {
    const char* name;
    bool aes;
    bool rotation;
    std::vector<std::string> flags;
    const char* serverMode;
};

class StageLatencyModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StageLatencyModes, MeasuresInEveryModeAndFallsBackWhenAesIsRefused)
{
    const ModeCase& c = GetParam();
    ServerProcess server(c.flags);
    LatencyRun setup({loopbackServer(server.port())}, 3, LatencyMean, nullptr, c.rotation);
    if (c.aes)
        setup.suite->enableCommandEncryption(boost::make_shared<AESEncryptor>());
    setup.run();

    ASSERT_EQ(setup.listener->completions.size(), 1u);
    EXPECT_EQ(setup.listener->progress.size(), 3u);
    // The address came back through the connection's decoding.
    ASSERT_EQ(setup.listener->networkInfos.size(), 1u);
    EXPECT_EQ(setup.listener->networkInfos[0].externalIp, "127.0.0.1");
    const std::vector<boost::json::object> connections = server.records("connection", 1, 5000);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].at("mode").as_string(), c.serverMode);
    EXPECT_EQ(connections[0].at("commands").at("PING").as_int64(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StageLatencyModes,
    ::testing::Values(ModeCase{"plain", false, false, {}, "plain"},
                      ModeCase{"rotation", false, true, {}, "rotation"}, ModeCase{"aes", true, false, {}, "aes"},
                      ModeCase{"aesRefused", true, false, {"--refuse", "aes"}, "plain"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST(StageLatency, RefusedAesStaysOffForTheSuitesLaterConnections)
{
    ServerProcess server({"--refuse", "aes"});
    LatencyRun setup({loopbackServer(server.port())});
    setup.suite->enableCommandEncryption(boost::make_shared<AESEncryptor>());
    setup.run();
    ASSERT_EQ(setup.listener->completions.size(), 1u);
    EXPECT_FALSE(setup.suite->createCommandEncryptor()->isAes());
}

// ---------------------------------------------------------------------------
// Ending and failing

TEST(StageLatency, StoppedBeforeThePingsReportsOneFailureAndNoCompletion)
{
    ServerProcess server;
    StandInHttp* http = nullptr;
    auto factory = boost::make_shared<StandInHttp>();
    http = factory.get();
    LatencyRun setup({loopbackServer(server.port(), "http://127.0.0.1:1/kestrun/upload")}, 3, LatencyMean, factory);
    boost::shared_ptr<StageLatency> stage = setup.makeStage();
    stage->stop();
    stage->run();
    stage->close();

    EXPECT_EQ(setup.listener->completions.size(), 0u);
    ASSERT_EQ(setup.listener->errors.size(), 1u);
    EXPECT_EQ(setup.listener->errors[0].code(), 0);
    EXPECT_EQ(setup.listener->errors[0].message(), "Latency test failed");
    EXPECT_TRUE(http->urls().empty()) << "a stopped stage starts no fallback";
}

TEST(StageLatency, ClosedBeforeThePingsReportsNothing)
{
    ServerProcess server;
    LatencyRun setup({loopbackServer(server.port())});
    boost::shared_ptr<StageLatency> stage = setup.makeStage();
    stage->close();
    stage->run();
    EXPECT_EQ(setup.listener->completions.size(), 0u);
    EXPECT_EQ(setup.listener->errors.size(), 0u);
    EXPECT_EQ(setup.listener->progress.size(), 0u);
}

TEST(StageLatency, RefusedPingAfterTwoAnswersFailsWithoutTheFallback)
{
    std::atomic<int> pings{0};
    KestrunTest::LoopbackPeer peer([&pings](int, const std::string& chunk) -> std::string {
        if (chunk.rfind("HI", 0) == 0)
            return "HELLO peer 1.2.3 build\n";
        if (chunk.rfind("GETIP", 0) == 0)
            return "YOURIP 127.0.0.1\n";
        return ++pings <= 2 ? "PONG\n" : "ERROR no more\n";
    });
    auto factory = boost::make_shared<StandInHttp>();
    LatencyRun setup({loopbackServer(peer.port(), "http://127.0.0.1:1/kestrun/upload")}, 5, LatencyMean, factory);
    setup.run();

    EXPECT_EQ(setup.listener->progress.size(), 2u);
    EXPECT_EQ(setup.listener->completions.size(), 0u);
    ASSERT_EQ(setup.listener->errors.size(), 1u);
    const Error& error = setup.listener->errors[0];
    EXPECT_EQ(error.code(), 0);
    ASSERT_EQ(error.causes().size(), 2u);
    EXPECT_EQ(error.causes()[0]->code(), 1);
    EXPECT_EQ(error.causes()[0]->message(), "Protocol error");
    EXPECT_EQ(error.causes()[1]->code(), 2);
    EXPECT_EQ(error.causes()[1]->message(), "No HTTP URL available");
    EXPECT_TRUE(factory->urls().empty());
}

TEST(StageLatency, HttpFallbackSendsOneRequestMoreThanThePings)
{
    KestrunTest::ClosedLoopbackPort closed;
    KestrunTest::LogCapture log;
    // An HTTP error status is still an answer: it counts as a sample.
    auto factory = boost::make_shared<StandInHttp>(true, 404);
    LatencyRun setup({loopbackServer(closed.port(), "http://127.0.0.1:8080/kestrun/upload?x=1")}, 5, LatencyMin,
                factory);
    setup.run();

    const std::vector<std::string> urls = factory->urls();
    ASSERT_EQ(urls.size(), 6u);
    for (const std::string& url : urls)
        EXPECT_EQ(url, "http://127.0.0.1:8080/kestrun/latency.txt");
    // Every request carries the stage's network time-out.
    EXPECT_EQ(factory->timeouts, std::vector<int64_t>(6, 3000));
    ASSERT_EQ(setup.listener->progress.size(), 5u);
    ASSERT_EQ(setup.listener->completions.size(), 1u);
    const Reading& final = setup.listener->completions[0];
    EXPECT_EQ(final.measuredOverHttp, 1u);
    EXPECT_DOUBLE_EQ(final.progress, 1.0);
    EXPECT_GT(final.latency, 0);
    // The TCP part's error travels with the reading.
    EXPECT_EQ(final.error.message(), "Socket could not be initialized");
    EXPECT_TRUE(setup.listener->errors.empty());
}

TEST(StageLatency, BothPartsFailingReportTheirErrorsAsCauses)
{
    KestrunTest::ClosedLoopbackPort closed;
    struct Case {
        std::string url;
        bool transportOk;
        std::string fallbackMessage;
    };
    for (const Case& c : {Case{"", true, "No HTTP URL available"},
                          Case{"http://127.0.0.1:1/kestrun/upload", false, "Latency test failed for HTTP"}}) {
        SCOPED_TRACE(c.fallbackMessage);
        auto factory = boost::make_shared<StandInHttp>(c.transportOk);
        LatencyRun setup({loopbackServer(closed.port(), c.url)}, 3, LatencyMean, factory);
        setup.run();
        EXPECT_TRUE(setup.listener->completions.empty());
        ASSERT_EQ(setup.listener->errors.size(), 1u);
        const Error& error = setup.listener->errors[0];
        EXPECT_EQ(error.code(), 0);
        EXPECT_EQ(error.message(), "Latency test failed");
        ASSERT_EQ(error.causes().size(), 2u);
        EXPECT_EQ(error.causes()[0]->message(), "Socket could not be initialized");
        EXPECT_EQ(error.causes()[1]->message(), c.fallbackMessage);
    }
}

TEST(StageLatencyUrl, FallbackAddressIsTheServersFolder)
{
    EXPECT_EQ(StageLatency::httpLatencyUrl("http://h.example:8080/kestrun/upload"),
              "http://h.example:8080/kestrun/latency.txt");
    EXPECT_EQ(StageLatency::httpLatencyUrl("http://h.example/kestrun/"), "http://h.example/kestrun/latency.txt");
    EXPECT_EQ(StageLatency::httpLatencyUrl(""), "");
}

TEST(StageLatency, TypeIsOne)
{
    LatencyRun setup({loopbackServer(1)});
    EXPECT_EQ(setup.makeStage()->type(), 1);
}

} // namespace
