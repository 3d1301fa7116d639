#include "suite/ServerSelection.h"

#include "suite/Logger.h"
#include "suite/RunningStage.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/config/Suite.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Avemo;

namespace {

// What a stand-in latency stage reports for one server, by host.
struct Scripted {
    // Brace-initialized in field order, so {30000, false, 30} means 30 ms latency, no failure and
    // a 30 ms wait before reporting.
    int64_t latencyMicros = 0;
    bool fail = false;
    int delayMillis = 20;
    bool reportTwice = false; // completion, then an error as well
    int holdUntilRunning = 0;  // wait (at most 5 s) until this many ran at once
};

// Runs candidate stages on threads of its own and records how many ran at
// once. Joins them all when it goes.
class StandInStages {
public:
    // Takes the same mutex that start holds while adding a thread, so no thread is added while the
    // list is being joined.
    ~StandInStages()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (std::thread& t : m_threads)
            t.join();
    }

    void script(const std::string& host, Scripted s) { m_scripts[host] = s; }
    int maxRunning() const { return m_maxRunning.load(); }
    int started() const { return m_started.load(); }

    // The maker ignores both resolvers, expects only latency stages, and picks the script by the
    // suite's test server host. An unscripted host gets a default Scripted inserted by map
    // operator[]: 0 latency after 20 ms.
    Suite::StageMaker maker()
    {
        return [this](const boost::shared_ptr<Suite>& suite, const Config::Stage& stage,
                      const boost::shared_ptr<ConnectionResolver>&,
                      const boost::shared_ptr<ConnectionResolver>&) -> boost::shared_ptr<RunningStage> {
            EXPECT_EQ(stage.type, Config::StageType::Latency);
            return boost::make_shared<FakeStage>(this, suite, m_scripts[suite->config().testServer().host]);
        };
    }

private:
    class FakeStage : public RunningStage {
    public:
        FakeStage(StandInStages* owner, boost::shared_ptr<Suite> suite, Scripted s)
            : m_owner(owner), m_suite(std::move(suite)), m_script(s)
        {
        }
        void start() override
        {
            // Locals are captured by value, so the thread needs nothing from this FakeStage once
            // start returns.
            StandInStages* owner = m_owner;
            boost::shared_ptr<Suite> suite = m_suite;
            Scripted s = m_script;
            // Counted when start is called rather than on the thread, so the peak reflects every
            // stage the selection has started but not yet heard from.
            const int running = ++owner->m_running;
            ++owner->m_started;
            // Raises m_maxRunning to running unless a higher peak is already stored.
            // compare_exchange_weak reloads seen on failure, so the loop ends once the stored peak
            // is at least running.
            int seen = owner->m_maxRunning.load();
            while (running > seen && !owner->m_maxRunning.compare_exchange_weak(seen, running)) {
            }
            std::lock_guard<std::mutex> guard(owner->m_mutex);
            owner->m_threads.emplace_back([owner, suite, s] {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMillis));
                // holdUntilRunning keeps a stage alive until the peak reaches that count, so a
                // test can prove that many ran together. The 5 s deadline ends the wait if the
                // peak never gets there.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (owner->m_maxRunning.load() < s.holdUntilRunning && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // Lowered before any report, because a report may let the selection start the next
                // stage, and that start must not see this one still counted.
                --owner->m_running;
                boost::shared_ptr<IProgressListener> listener = suite->progressListener();
                if (s.fail) {
                    listener->onError(suite, Error(0, "Latency test failed"));
                    return;
                }
                Reading ping;
                ping.currentLatency = s.latencyMicros;
                // The progress reading carries only currentLatency. The final one adds latency, a
                // jitter of 1500 µs and progress 1.0.
                listener->onProgress(suite, ping);
                Reading final;
                final.latency = s.latencyMicros;
                final.currentLatency = s.latencyMicros;
                final.jitter = 1500;
                final.progress = 1.0;
                listener->onStageComplete(suite, final);
                // A second report after completion checks that one candidate hands back its
                // concurrency permit only once.
                if (s.reportTwice)
                    listener->onError(suite, Error(0, "Latency test failed"));
            });
        }
        void closeAll() override {}

    private:
        StandInStages* m_owner;
        boost::shared_ptr<Suite> m_suite;
        Scripted m_script;
    };

    std::map<std::string, Scripted> m_scripts;
    std::atomic<int> m_running{0};
    std::atomic<int> m_maxRunning{0};
    std::atomic<int> m_started{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

class RecordingSelectionListener : public IServerSelectionListener {
public:
    void onServerStart(const ServerEntry& entry) override { calls.push_back("start " + entry.host); }
    void onServerLatency(const ServerEntry& entry, int64_t latency) override
    {
        calls.push_back("latency " + entry.host + " " + std::to_string(latency));
    }
    void onServerFailed(const ServerEntry& entry, const Error& error) override
    {
        calls.push_back("failed " + entry.host + " " + error.message());
    }
    void onSelectionStart(int count) override { calls.push_back("selection " + std::to_string(count)); }
    void onSelectionComplete(EngineConfiguration*) override { calls.push_back("complete"); }
    void onSelectionFailed() override { calls.push_back("failed"); }

    std::vector<std::string> calls; // the selection calls on its own thread only
};

class EventLogger : public ILogger {
public:
    void log(int, const char*, const char*, const char*, int, ...) override {}
    void logEvent(const std::string& name, const std::map<std::string, std::string>&) override
    {
        // The vector is guarded by m_mutex on both write and read, and events hands back a copy
        // taken under the lock.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(name);
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// Builds a candidate on port 8080. The first test's sums show that adjustment is in milliseconds
// and is added to the measured latency when ranking.
ServerEntry server(int id, const std::string& host, int64_t adjustment = 0, bool sponsored = false)
{
    ServerEntry entry(id, "", host, 8080);
    entry.adjustment = adjustment;
    entry.sponsored = sponsored;
    return entry;
}

class ServerSelectionTest : public ::testing::Test {
protected:
    // Installs the EventLogger as the global logger for the test's lifetime; the destructor
    // restores the previous one.
    ServerSelectionTest() : engine(nullptr, "")
    {
        previous = getGlobalLogger();
        setGlobalLogger(events);
    }
    ~ServerSelectionTest() override { setGlobalLogger(previous); }

    // Settings are read, changed and written back, so the other selection settings keep the
    // engine's values. Tests read results as soon as run returns, so they expect run to return
    // only after selection has ended.
    void runSelection(uint8_t maxConcurrency = 10, uint8_t serverCount = 10)
    {
        ServerSelectionSettings settings = engine.suite().serverSelectionSettings();
        settings.maxConcurrency = maxConcurrency;
        settings.serverCount = serverCount;
        engine.suite().setServerSelectionSettings(settings);
        ServerSelection selection(&engine, listener);
        selection.setStageMaker(stages.maker());
        selection.run();
    }

    std::vector<std::string> closestHosts() const
    {
        std::vector<std::string> hosts;
        for (const ServerEntry& entry : engine.serverSelectionResult().closestServers)
            hosts.push_back(entry.host);
        return hosts;
    }

    boost::shared_ptr<EventLogger> events = boost::make_shared<EventLogger>();
    boost::shared_ptr<ILogger> previous;
    EngineConfiguration engine;
    boost::shared_ptr<RecordingSelectionListener> listener = boost::make_shared<RecordingSelectionListener>();
    StandInStages stages; // declared last: its threads end before the rest goes
};

TEST_F(ServerSelectionTest, LowestAdjustedLatencyWinsWhileListenersHearMeasuredLatency)
{
    engine.serverList() = {server(1, "a", 0), server(2, "b", 15), server(3, "c", -25)};
    stages.script("a", {30000, false, 30});
    stages.script("b", {20000, false, 10});
    stages.script("c", {40000, false, 20});
    runSelection();

    // a 30 ms, b 20 + 15 = 35 ms, c 40 - 25 = 15 ms.
    EXPECT_EQ(closestHosts(), (std::vector<std::string>{"c", "a", "b"}));
    // pingDetails is ordered like closestServers and holds adjusted latency and jitter in
    // milliseconds. pings keeps c's measured 40 ms unadjusted.
    const ServerSelectionResult& result = engine.serverSelectionResult();
    ASSERT_EQ(result.pingDetails.size(), 3u);
    EXPECT_DOUBLE_EQ(result.pingDetails[0].latency, 15.0);
    EXPECT_DOUBLE_EQ(result.pingDetails[1].latency, 30.0);
    EXPECT_DOUBLE_EQ(result.pingDetails[2].latency, 35.0);
    EXPECT_DOUBLE_EQ(result.pingDetails[0].jitter, 1.5);
    EXPECT_EQ(result.pingDetails[0].pings, (std::vector<double>{40.0}));
    EXPECT_FALSE(result.timestamp.empty());

    // Results are collected in candidate order, whatever order they end in.
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"selection 3", "start a", "start b", "start c",
                                                         "latency a 30000", "latency b 20000", "latency c 40000",
                                                         "complete"}));
    EXPECT_EQ(events->events(), (std::vector<std::string>{"serverSelectionStart", "serverSelectionEnd"}));
}

TEST_F(ServerSelectionTest, FailedCandidateFailsAloneAndRanksLast)
{
    // b would win at 1 - 100 ms adjusted, but its stage fails. It is left out of closestServers,
    // and its detail comes last with success false.
    engine.serverList() = {server(1, "a"), server(2, "b", -100), server(3, "c")};
    stages.script("a", {30000});
    stages.script("b", {1000, true});
    stages.script("c", {20000});
    runSelection();

    EXPECT_EQ(closestHosts(), (std::vector<std::string>{"c", "a"}));
    const ServerSelectionResult& result = engine.serverSelectionResult();
    ASSERT_EQ(result.pingDetails.size(), 3u);
    EXPECT_EQ(result.pingDetails[2].server.host, "b");
    EXPECT_FALSE(result.pingDetails[2].success);
    EXPECT_EQ(result.pingDetails[2].error.message(), "Latency test failed");
    // Index 5 follows the selection call, three starts and a's latency. Results are reported in
    // candidate order, so b's failure comes before c's latency.
    EXPECT_EQ(listener->calls[5], "failed b Latency test failed");
}

TEST_F(ServerSelectionTest, EqualAdjustedLatenciesKeepCandidateOrder)
{
    // The adjusted latencies are all 20 ms (10+10, 20+0, 15+5), so the ranking must be stable and
    // keep list order.
    engine.serverList() = {server(1, "a", 10), server(2, "b", 0), server(3, "c", 5)};
    stages.script("a", {10000});
    stages.script("b", {20000});
    stages.script("c", {15000});
    runSelection();
    EXPECT_EQ(closestHosts(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ServerSelectionTest, ConcurrencyIsBoundedByMaxConcurrency)
{
    // Twelve candidates, all tried because serverCount is 20, each held 40 ms. With maxConcurrency
    // 1 the peak must stay 1, and s0, with the lowest latency of 1000 µs, ranks first.
    for (int i = 0; i < 12; ++i) {
        engine.serverList().push_back(server(i, "s" + std::to_string(i)));
        stages.script("s" + std::to_string(i), {1000 + i, false, 40});
    }
    runSelection(1, 20);
    EXPECT_EQ(stages.maxRunning(), 1);
    EXPECT_EQ(closestHosts().size(), 12u);
    EXPECT_EQ(closestHosts().front(), "s0");
}

TEST_F(ServerSelectionTest, AtMostMaxConcurrencyCandidatesRunAtOnce)
{
    for (int i = 0; i < 12; ++i) {
        engine.serverList().push_back(server(i, "s" + std::to_string(i)));
        // The first ten wait until all ten run: the 11th may start only
        // when one of them has ended.
        stages.script("s" + std::to_string(i), {1000, false, 0, false, 10});
    }
    // A peak of exactly 10 shows both that ten ran together and that the eleventh was held back,
    // while all twelve must still start.
    runSelection(10, 20);
    EXPECT_EQ(stages.maxRunning(), 10);
    EXPECT_EQ(stages.started(), 12);
}

TEST_F(ServerSelectionTest, ACandidateThatReportsTwiceGivesBackOnePermit)
{
    engine.serverList() = {server(1, "a"), server(2, "b"), server(3, "c")};
    for (const char* host : {"a", "b", "c"})
        stages.script(host, {5000, false, 30, true});
    runSelection(1);
    EXPECT_EQ(stages.maxRunning(), 1);
    EXPECT_EQ(closestHosts().size(), 3u);
}

TEST_F(ServerSelectionTest, NoCandidatesTakesTheFailurePath)
{
    engine.serverList() = {server(1, "a"), server(2, "b")};
    // serverCount 0 gives no candidates, so no stage starts, the selection reports zero and fails,
    // and the fail event takes the place of the end event.
    runSelection(10, 0);
    EXPECT_EQ(listener->calls, (std::vector<std::string>{"selection 0", "failed"}));
    EXPECT_EQ(stages.started(), 0);
    EXPECT_TRUE(engine.serverSelectionResult().closestServers.empty());
    EXPECT_EQ(events->events(), (std::vector<std::string>{"serverSelectionStart", "serverSelectionFail"}));
}

TEST_F(ServerSelectionTest, MaxConcurrencyZeroRunsOneAtATime)
{
    engine.serverList() = {server(1, "a"), server(2, "b")};
    stages.script("a", {2000});
    stages.script("b", {1000});
    // A maxConcurrency of 0 is expected to act as 1 rather than block every stage. b at 1 ms still
    // ranks before a at 2 ms.
    runSelection(0);
    EXPECT_EQ(stages.maxRunning(), 1);
    EXPECT_EQ(closestHosts(), (std::vector<std::string>{"b", "a"}));
}

TEST(ServerSelectionCandidates, FirstServerCountOfEachKindInListOrder)
{
    std::vector<ServerEntry> list;
    // Ids 5 and 12 are sponsored. With count 10, the first ten unsponsored servers (1 to 4 and 6
    // to 11) and both sponsored ones are picked, and they come back in list order as 1 to 12.
    for (int i = 1; i <= 30; ++i)
        list.push_back(server(i, "h" + std::to_string(i), 0, i == 5 || i == 12));
    const std::vector<ServerEntry> picked = ServerSelection::pickCandidates(list, 10);
    std::vector<int> ids;
    for (const ServerEntry& entry : picked)
        ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    EXPECT_TRUE(ServerSelection::pickCandidates(list, 0).empty());
    EXPECT_EQ(ServerSelection::pickCandidates(list, 1).size(), 2u); // 1 and 5

    // The rest, in list order, are the servers never tried.
    std::vector<ServerEntry> untried;
    // The optional third argument receives every server not picked, in list order: all but 1 and 5
    // here.
    ServerSelection::pickCandidates(list, 1, &untried);
    ids.clear();
    for (const ServerEntry& entry : untried)
        ids.push_back(entry.id);
    std::vector<int> expected;
    for (int i = 1; i <= 30; ++i)
        if (i != 1 && i != 5)
            expected.push_back(i);
    EXPECT_EQ(ids, expected);
}

TEST(ServerSelectionCandidates, CandidateStageTakesTheSelectionSettings)
{
    ServerSelectionSettings settings;
    settings.pingCount = 7;
    settings.latencyMethod = LatencyMedian;
    // pingCount and latencyMethod come from the settings. A networkTimeout of 3 and a threadCount
    // of 1 are the values expected for these settings.
    const Config::Stage stage = ServerSelection::candidateStage(settings);
    EXPECT_EQ(stage.type, Config::StageType::Latency);
    EXPECT_EQ(stage.pingCount, 7u);
    EXPECT_EQ(stage.latencyMethod, LatencyMedian);
    EXPECT_EQ(stage.networkTimeout, 3);
    EXPECT_EQ(stage.threadCount, 1);
}

} // namespace
