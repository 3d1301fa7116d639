// Loaded latency against the real test server on loopback. Beside a download
// that the server paces, the stage's figures are checked against the
// server's own PING delays; alone, against a port with no listener or a
// server that refuses the greeting, it must cost a warning and nothing more.
#include "suite/stages/StageLoadedLatency.h"

#include "common/Percentiles.h"
#include "common/ServerProcess.h"
#include "suite/FakeNetwork.h"
#include "suite/stages/TransferHarness.h"
#include "suite/support/Continues.h"
#include "suite/support/LogCapture.h"
#include "suite/support/Loopback.h"

#include "suite/Logger.h"
#include "suite/SuiteClock.h"
#include "suite/ThreadedStage.h"
#include "suite/TransferFlags.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/config/Stage.h"
#include "suite/stats/SuiteStats.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Avemo::EngineStats::LoadedLatency::Measurement;
using Avemo::EngineStats::LoadedLatency::MeasurementType;
using TestServerSupport::ServerProcess;
using TestSupport::median;
using TransferTest::Harness;

enum class Run {
    Beside,      // beside a transfer stage run by the threaded stage, to its end
    CloseMidRun, // the same, closed after a while
    Alone,       // the stage object on its own thread, against the server
    AloneClosed, // the same, against a port where nothing listens
};

struct Outcome {
    std::vector<Measurement> measurements; // as stored in the suite's statistics
    bool stored = false;                   // any list stored at all
    std::vector<Avemo::Reading> completions;
    std::vector<Avemo::Error> errors;
    std::vector<std::string> warnings; // of the loaded-latency measurement
    int64_t wallBefore = 0;            // ms since the epoch, around the run
    int64_t wallAfter = 0;
};

struct Row {
    const char* name;
    std::vector<std::string> serverFlags;
    int32_t minBurst;
    int32_t maxBurst;
    int32_t stageType; // the stage it accompanies
    Run run;
    std::function<void(const Outcome&)> check;
};

std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.name; }

int64_t wallMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<double> latencies(const Outcome& o)
{
    std::vector<double> all;
    for (const Measurement& m : o.measurements)
        all.push_back(m.latency());
    return all;
}

// For every line of a burst but the first, how much longer it took than the
// first. A burst is the lines sent within a few milliseconds of each other;
// the pauses between bursts are 50 ms.
std::vector<double> laterThanTheFirstOfTheBurst(const Outcome& o)
{
    std::vector<double> later;
    const Measurement* first = nullptr;
    int64_t previousSend = 0;
    for (const Measurement& m : o.measurements) {
        if (!first || m.sendTime() - previousSend > 20)
            first = &m;
        else
            later.push_back(m.latency() - first->latency());
        previousSend = m.sendTime();
    }
    return later;
}

Outcome runRow(const Row& row)
{
    ServerProcess server(row.serverFlags);
    KestrunTest::ClosedLoopbackPort closed;
    Outcome o;
    if (!server.running()) {
        ADD_FAILURE() << "the test server did not start";
        return o;
    }

    Avemo::Config::Stage transfer = Harness::stage(row.stageType, 2);
    Avemo::LoadedLatencySettings settings;
    settings.enableTcp = true;
    settings.minBurstCount = row.minBurst;
    settings.maxBurstCount = row.maxBurst;
    Avemo::Config::Suite config;
    config.setLoadedLatencySettings(settings);
    config.addStage(transfer);
    const int port = row.run == Run::AloneClosed ? closed.port() : server.port();
    Harness harness(port, config);
    KestrunTest::LogCapture log;

    o.wallBefore = wallMillis();
    if (row.run == Run::Beside || row.run == Run::CloseMidRun) {
        harness.suite()->startNextStage();
        if (row.run == Run::CloseMidRun) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            harness.suite()->cancelCurrentStage();
            // The reader and the sender wake at once; give them time to speak up.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        } else {
            EXPECT_TRUE(harness.listener()->waitForEnd(15000)) << "the stage did not end";
        }
    } else {
        Avemo::Config::Stage own = transfer;
        own.type = Avemo::Config::StageType::LoadedLatency;
        auto stage = boost::make_shared<Avemo::StageLoadedLatency>(
            harness.suite(), own, harness.calculator(transfer), harness.resolver(own),
            boost::weak_ptr<Avemo::IProgressListener>(harness.listener()), row.stageType);
        TransferTest::StageThread thread(stage);
        EXPECT_TRUE(thread.join(10000)) << "the stage did not end by itself";
    }
    o.wallAfter = wallMillis();

    const auto& stats = harness.suite()->suiteStats();
    o.stored = stats->hasLoadedLatency();
    const int32_t type =
        row.stageType == Avemo::Config::StageType::Download ? MeasurementType::TcpDownload : MeasurementType::TcpUpload;
    for (const Measurement& m : stats->loadedLatency(type))
        o.measurements.push_back(m);
    o.completions = harness.listener()->completions();
    o.errors = harness.listener()->errors();
    for (const auto& line : log->lines())
        if (line.level == Avemo::LogWarning && line.message.find("Loaded latency") != std::string::npos)
            o.warnings.push_back(line.message);
    return o;
}

class LoadedLatencyAgainstTheTestServer : public testing::TestWithParam<Row> {};

TEST_P(LoadedLatencyAgainstTheTestServer, MeasuresWhatTheServerDoes)
{
    const Row& row = GetParam();
    const Outcome o = runRow(row);
    EXPECT_TRUE(o.errors.empty()) << o.errors.front().message();
    row.check(o);
}

// No measurement and no failure: one warning with its context.
std::function<void(const Outcome&)> warnsOnly(const std::string& context)
{
    return [context](const Outcome& o) {
        EXPECT_FALSE(o.stored);
        ASSERT_EQ(o.warnings.size(), 1u);
        EXPECT_EQ(o.warnings[0].rfind(context + ": [", 0), 0u) << o.warnings[0];
    };
}

const std::vector<Row> Rows = {
    // Bursts of one at 50 ms pauses: about 20 pings a second, each taking the
    // server's delay plus a loopback round trip, stamped inside the stage.
    {"PingsBesideADownload", {"--rate-mbit", "50", "--ping-delay-ms", "20"}, 1, 1,
     Avemo::Config::StageType::Download, Run::Beside,
     [](const Outcome& o) {
         ASSERT_EQ(o.completions.size(), 1u);
         EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
         EXPECT_GE(o.measurements.size(), 25u);
         EXPECT_LE(o.measurements.size(), 42u);
         for (const Measurement& m : o.measurements) {
             EXPECT_GE(m.latency(), 20.0) << m.id();
             EXPECT_GE(m.sendTime(), o.completions[0].startWallClock / 1000) << m.id();
             EXPECT_LE(m.sendTime(), o.wallAfter) << m.id();
             EXPECT_GE(m.sendDelay(), 0.0) << m.id();
         }
         // The delay and a loopback round trip. A loaded machine delays
         // replies by tens of milliseconds (30 ms and more seen under
         // AddressSanitizer with every core busy several times over), so the
         // median is judged with room: a send stamped before the 50 ms
         // pause, or a latency in another unit, moves all of them further.
         const double middle = median(latencies(o));
         EXPECT_GE(middle, 20.0);
         EXPECT_LT(middle, 60.0);
         for (size_t i = 0; i < o.measurements.size(); ++i)
             EXPECT_EQ(o.measurements[i].id(), int32_t(i));
     }},
    // Bursts of 2 to 4 lines back to back. Were Nagle's algorithm on, the
    // second and later lines of a burst would wait for the first reply and
    // take two delays: each 20 ms more than the first line of its burst.
    // Sent together and answered together, the lines of a burst share what
    // a loaded machine adds, so the comparison holds on a busy one too.
    {"BurstsAreNotHeldBack", {"--rate-mbit", "50", "--ping-delay-ms", "20"}, 2, 4,
     Avemo::Config::StageType::Download, Run::Beside,
     [](const Outcome& o) {
         EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
         // 20 bursts a second of 3 lines on average.
         EXPECT_GE(o.measurements.size(), 60u);
         const std::vector<double> later = laterThanTheFirstOfTheBurst(o);
         EXPECT_GE(later.size(), 30u);
         EXPECT_LT(median(later), 10.0);
     }},
    // Every 7th PING is refused, and the delays alternate: each latency must
    // match its own ping's delay, and the refused pings have none.
    {"RefusalsAnswerTheirOwnPing", {"--rate-mbit", "50", "--ping-delay-ms", "5,40", "--ping-error-every", "7"}, 1, 1,
     Avemo::Config::StageType::Download, Run::Beside,
     [](const Outcome& o) {
         ASSERT_GE(o.measurements.size(), 20u);
         // No reply comes before its own ping's delay is over; replies
         // paired with their neighbours' pings of the other delay miss that,
         // or swap the medians of the two delays, 35 ms apart. A loaded
         // machine delays the replies of both delays alike.
         std::vector<double> quick;
         std::vector<double> slow;
         for (const Measurement& m : o.measurements) {
             const double delay = m.id() % 2 ? 40.0 : 5.0;
             EXPECT_GE(m.latency(), delay) << m.id();
             (m.id() % 2 ? slow : quick).push_back(m.latency());
         }
         EXPECT_GT(median(slow) - median(quick), 40.0 - 5.0 - 15.0);
         // With room for that: a reply timed from the ping before it, a
         // pause (50 ms) earlier, is further off still.
         EXPECT_LT(median(quick), 5.0 + 40.0);
         std::set<int32_t> ids;
         for (const Measurement& m : o.measurements)
             ids.insert(m.id());
         const int32_t last = o.measurements.back().id();
         size_t refused = 0;
         for (int32_t id = 0; id <= last; ++id) {
             const bool refusedByServer = (id + 1) % 7 == 0;
             EXPECT_EQ(ids.count(id), refusedByServer ? 0u : 1u) << id;
             refused += refusedByServer;
         }
         EXPECT_GE(o.warnings.size(), refused);
         for (const std::string& warning : o.warnings)
             EXPECT_EQ(warning, "Loaded latency: Protocol error when reading response.");
     }},
    // The server adds a line of its own to the greeting and to every PING
    // reply. Such a line answers no ping: each ping is timed by the reply
    // that echoes its stamp, whichever lines came before it, so none takes
    // less than the server's delay and each ping has its one measurement.
    {"LinesThatAnswerNoPingAreNoMeasurement",
     {"--rate-mbit", "50", "--ping-delay-ms", "20", "--extra-line", "HI,PING"}, 2, 4,
     Avemo::Config::StageType::Download, Run::Beside,
     [](const Outcome& o) {
         ASSERT_EQ(o.completions.size(), 1u);
         EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
         ASSERT_GE(o.measurements.size(), 60u);
         std::set<int32_t> ids;
         for (const Measurement& m : o.measurements) {
             EXPECT_GE(m.latency(), 20.0) << m.id();
             EXPECT_TRUE(ids.insert(m.id()).second) << m.id();
         }
         EXPECT_LT(median(latencies(o)), 60.0);
     }},
    // Beside an upload the list is stored as "tcpUpload".
    {"StoredByTheTypeItAccompanies", {"--ping-delay-ms", "5"}, 1, 1, Avemo::Config::StageType::Upload, Run::Beside,
     [](const Outcome& o) {
         ASSERT_EQ(o.completions.size(), 1u);
         EXPECT_GE(o.measurements.size(), 10u);
     }},
    {"NothingListens", {}, 1, 1, Avemo::Config::StageType::Download, Run::AloneClosed,
     warnsOnly("Loaded latency: TCP socket could not be initialized")},
    {"GreetingRefused", {"--error-reply", "HI"}, 1, 1, Avemo::Config::StageType::Download, Run::Alone,
     warnsOnly("Loaded latency: Hello handshake failed with the server")},
    // A stage closed while it runs has not failed: no word from the reader
    // or the sender, and what was measured until then is kept.
    {"ClosedMidRunIsSilent", {"--rate-mbit", "50", "--ping-delay-ms", "20"}, 1, 1,
     Avemo::Config::StageType::Download, Run::CloseMidRun,
     [](const Outcome& o) {
         EXPECT_TRUE(o.completions.empty());
         EXPECT_TRUE(o.warnings.empty()) << o.warnings.front();
         EXPECT_TRUE(o.stored);
         EXPECT_GE(o.measurements.size(), 5u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Rows, LoadedLatencyAgainstTheTestServer, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A continue of the process (as after a stop) while pings are out: their
// replies, read after it, would time the stop as well, so no measurement
// spans the continue; the others stand, each the server's delay, and the
// log says once how many replies the stop cost. Continued again and again
// (every 30 ms, each reply takes 200), nothing is measured, and the log
// says why.
TEST(StageLoadedLatency, NoMeasurementSpansAContinueOfTheProcess)
{
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "continued every 30 ms" : "continued once");
        ServerProcess server({"--rate-mbit", "50", "--ping-delay-ms", "200"});
        ASSERT_TRUE(server.running());
        Avemo::Config::Stage transfer = Harness::stage(Avemo::Config::StageType::Download, 2);
        Avemo::LoadedLatencySettings settings;
        settings.enableTcp = true;
        Avemo::Config::Suite config;
        config.setLoadedLatencySettings(settings);
        config.addStage(transfer);
        Harness harness(server.port(), config);
        KestrunTest::LogCapture log;
        int64_t continued = 0;
        {
            KestrunTest::Continues fg(std::chrono::milliseconds(again ? 30 : 1000), again);
            harness.suite()->startNextStage();
            EXPECT_TRUE(harness.listener()->waitForEnd(15000)) << "the stage did not end";
            ASSERT_GE(fg.sent.load(), 1);
            continued = fg.lastWallMillis.load();
        }
        const auto measured = harness.suite()->suiteStats()->loadedLatency(MeasurementType::TcpDownload);
        const auto told = [&log](const std::string& part) {
            size_t n = 0;
            for (const auto& line : log->lines())
                n += line.message.find(part) != std::string::npos;
            return n;
        };
        if (again) {
            EXPECT_TRUE(measured.empty()) << measured.size();
            EXPECT_EQ(told("Loaded latency: no measurement; every reply"), 1u);
            continue;
        }
        // About 20 pings a second for two seconds; those out at the
        // continue (a fifth of a second's worth) are gone.
        ASSERT_GE(measured.size(), 20u);
        for (const Measurement& m : measured) {
            EXPECT_GE(m.latency(), 200.0) << m.id();
            const double replied = double(m.sendTime()) + m.latency();
            // (Send times are whole milliseconds, truncated.)
            EXPECT_TRUE(replied < double(continued) || double(m.sendTime()) + 1.0 >= double(continued))
                << "ping " << m.id() << " sent at " << m.sendTime() << " answered at " << replied
                << " spans the continue at " << continued;
        }
        EXPECT_EQ(told("replies came after a stop of the process and are no measurement"), 1u);
    }
}

// A pause of 0 between bursts would send PINGs as fast as the socket takes
// them, and every one is kept for the result: what a stage keeps must follow
// from its length (at most one ping per millisecond of it), not grow for as
// long as it runs.
TEST(StageLoadedLatency, APauseOfZeroKeepsNoMoreThanTheStagesLengthAllows)
{
    ServerProcess server(std::vector<std::string>{});
    ASSERT_TRUE(server.running());
    Avemo::Config::Stage transfer = Harness::stage(Avemo::Config::StageType::Download, 1);
    Avemo::LoadedLatencySettings settings;
    settings.enableTcp = true;
    settings.minDelayMicros = 0;
    settings.maxDelayMicros = 0;
    Avemo::Config::Suite config;
    config.setLoadedLatencySettings(settings);
    config.addStage(transfer);
    Harness harness(server.port(), config);
    Avemo::Config::Stage own = transfer;
    own.type = Avemo::Config::StageType::LoadedLatency;
    auto stage = boost::make_shared<Avemo::StageLoadedLatency>(
        harness.suite(), own, harness.calculator(transfer), harness.resolver(own),
        boost::weak_ptr<Avemo::IProgressListener>(harness.listener()), Avemo::Config::StageType::Download);
    {
        TransferTest::StageThread thread(stage);
        // Past the stage's one second: the stage is told to end only now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        stage->close();
        EXPECT_TRUE(thread.join(5000));
    }
    const auto measured = harness.suite()->suiteStats()->loadedLatency(MeasurementType::TcpDownload);
    EXPECT_GE(measured.size(), 300u) << "a pause of 0 still measures";
    EXPECT_LE(measured.size(), 1000u);
}

// A peer inside the socket: each PING written is answered at once, and the
// write returns only after the reader has taken the reply and come back for
// more, so every reply is read before the sender notes the end of its write.
class AnsweringSocket : public Avemo::ISocket {
public:
    std::string peerAddressText() override { return "127.0.0.1"; }
    uint16_t port() override { return 1; }
    bool isOpen() override { return true; }
    bool isConnected() override { return true; }
    Avemo::Outcome<int> open() override
    {
        openedFlags = transferFlags();
        return Avemo::Outcome<int>::success(0);
    }
    Avemo::Outcome<int> read(void* buffer, size_t length, bool, bool) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_reads;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, std::chrono::seconds(3), [this] { return !m_pending.empty() || m_closed; }))
            return Avemo::Outcome<int>::failure(Avemo::Error::fromErrno(EAGAIN));
        const size_t n = std::min(length, m_pending.size());
        std::copy_n(m_pending.begin(), n, static_cast<char*>(buffer));
        m_pending.erase(0, n);
        m_consumingRead = m_reads;
        return Avemo::Outcome<int>::success(int(n));
    }
    Avemo::Outcome<int> write(const void* bytes, size_t length, bool, bool) override
    {
        const std::string line(static_cast<const char*>(bytes), length);
        std::unique_lock<std::mutex> lock(m_mutex);
        if (line.rfind("HI", 0) == 0) {
            m_pending += "HELLO peer 1.0.0 test\n";
        } else if (line.rfind("PING", 0) == 0) {
            m_pending += "PONG\n";
            m_changed.notify_all();
            // Taken, and the reader back for more: it has handled the reply.
            m_changed.wait_for(lock, std::chrono::seconds(2),
                               [this] { return (m_pending.empty() && m_reads > m_consumingRead) || m_closed; });
        }
        m_changed.notify_all();
        return Avemo::Outcome<int>::success(int(length));
    }
    void close() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }
    int descriptor() override { return -1; }

    std::atomic<uint8_t> openedFlags{0};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_pending;
    int m_reads = 0;         // read calls begun
    int m_consumingRead = 0; // the read call that last took bytes
    bool m_closed = false;
};

class AnsweringFactory : public KestrunTest::FakeSocketFactory {
public:
    boost::shared_ptr<Avemo::ISocket> createSocket(const boost::shared_ptr<Avemo::ResolvedAddresses>&, uint16_t,
                                                   uint8_t, int, int) override
    {
        return socket;
    }
    boost::shared_ptr<AnsweringSocket> socket = boost::make_shared<AnsweringSocket>();
};

TEST(StageLoadedLatency, AReplyReadBeforeTheWriteEndedHasNoSendDelay)
{
    auto factory = boost::make_shared<AnsweringFactory>();
    factory->names->hosts["peer.kestrun.example"] = {"127.0.0.1"};
    Avemo::Config::Suite config;
    config.setTestServer(Avemo::ServerEntry(1, "", "peer.kestrun.example", 1));
    auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
    auto suite = Avemo::Suite::create(config, factory, clock, threads, nullptr);
    Avemo::Config::Stage own = Harness::stage(Avemo::Config::StageType::LoadedLatency, 2);
    auto stage = boost::make_shared<Avemo::StageLoadedLatency>(
        suite, own, nullptr, suite->createConnectionStrategy(own, Avemo::ConnectionScope::initial).first,
        boost::weak_ptr<Avemo::IProgressListener>(), Avemo::Config::StageType::Download);
    {
        TransferTest::StageThread thread(stage);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        stage->close();
        EXPECT_TRUE(thread.join(5000));
    }
    EXPECT_TRUE(factory->socket->openedFlags.load() & Avemo::TransferFlags::NoDelay);
    const auto measured = suite->suiteStats()->loadedLatency(MeasurementType::TcpDownload);
    ASSERT_GE(measured.size(), 3u);
    for (const Measurement& m : measured) {
        EXPECT_EQ(m.sendDelay(), 0.0) << m.id();
        EXPECT_EQ(m.toJson().count("sendDelay"), 0u);
    }
}

} // namespace
