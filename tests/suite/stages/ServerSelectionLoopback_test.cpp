// Server selection among real reference test servers on loopback, each with
// its own ping delay, measured by the latency stage itself.
#include "suite/ServerSelection.h"

#include "common/ServerProcess.h"
#include "suite/support/LogCapture.h"
#include "suite/support/Loopback.h"

#include "suite/RunningStage.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/stages/StageLatency.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Avemo;
using TestServerSupport::ServerProcess;

namespace {

// Runs each candidate's latency stage on a thread of its own; joins them all
// when it goes.
class LatencyThreads {
public:
    // Joining waits for every started latency stage to finish run and close; the object is
    // declared before the selection in the test, so it outlives it.
    ~LatencyThreads()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (std::thread& t : m_threads)
            t.join();
    }

    // Each candidate gets a StageLatency on its initial resolver, wrapped so that it runs on a
    // thread of its own; the fourth resolver argument is ignored.
    Suite::StageMaker maker()
    {
        return [this](const boost::shared_ptr<Suite>& suite, const Config::Stage& config,
                      const boost::shared_ptr<ConnectionResolver>& initial,
                      const boost::shared_ptr<ConnectionResolver>&) -> boost::shared_ptr<RunningStage> {
            return boost::make_shared<OnThread>(this, boost::make_shared<StageLatency>(suite, config, nullptr, initial,
                                                                                      nullptr));
        };
    }

private:
    // start returns at once, so the selection can keep several candidates measuring at the same
    // time. It keeps a raw pointer to its owner, so the LatencyThreads must live as long as any
    // stage it made.
    class OnThread : public RunningStage {
    public:
        OnThread(LatencyThreads* owner, boost::shared_ptr<StageLatency> stage) : m_owner(owner), m_stage(stage) {}
        void start() override
        {
            // The thread captures its own shared pointer, so the stage stays alive even if this
            // wrapper is released first.
            boost::shared_ptr<StageLatency> stage = m_stage;
            // The mutex guards the thread list against starts from other threads and against the
            // join in the destructor.
            std::lock_guard<std::mutex> guard(m_owner->m_mutex);
            m_owner->m_threads.emplace_back([stage] {
                stage->run();
                stage->close();
            });
        }
        // The stage thread also calls close after run, so close may run twice for a stage that is
        // closed early.
        void closeAll() override { m_stage->close(); }

    private:
        LatencyThreads* m_owner;
        boost::shared_ptr<StageLatency> m_stage;
    };

    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// Records each callback in the order it comes: measured latencies with server ids, failed ids, and
// how many times selection completed.
class Heard : public IServerSelectionListener {
public:
    void onServerLatency(const ServerEntry& entry, int64_t latency) override { latencies.push_back({entry.id, latency}); }
    void onServerFailed(const ServerEntry& entry, const Error&) override { failed.push_back(entry.id); }
    void onSelectionComplete(EngineConfiguration*) override { ++completed; }

    std::vector<std::pair<int, int64_t>> latencies;
    std::vector<int> failed;
    int completed = 0;
};

// Address verification is off, and the adjustment is added to the measured latency only for
// ranking.
ServerEntry loopback(int id, uint16_t port, int64_t adjustment)
{
    ServerEntry entry(id, "", "127.0.0.1", port);
    entry.verifyAddresses = 0;
    entry.adjustment = adjustment;
    return entry;
}

// The parameter is the selection's maximum concurrency: 1 measures one candidate at a time, 10
// measures all four at once.
class ServerSelectionLoopback : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ServerSelectionLoopback, LowestAdjustedLatencyWinsAndAnUnreachableServerFailsAlone)
{
    KestrunTest::LogCapture log; // the engine installs no logger of its own then
    ServerProcess slow({"--ping-delay-ms", "30"});
    ServerProcess fast({"--ping-delay-ms", "10"});
    ServerProcess slowest({"--ping-delay-ms", "50"});
    KestrunTest::ClosedLoopbackPort nowhere;

    EngineConfiguration engine(nullptr, "");
    // Adjusted: 30 ms, 10 + 200 = 210 ms, 50 - 200 = -150 ms; the gaps
    // stay far above what a loaded machine adds to a loopback round trip.
    engine.serverList() = {loopback(1, slow.port(), 0), loopback(2, fast.port(), 200),
                           loopback(3, nowhere.port(), 0), loopback(4, slowest.port(), -200)};
    // The settings are copied, changed and written back, which leaves the other selection defaults
    // as they are.
    ServerSelectionSettings settings = engine.suite().serverSelectionSettings();
    settings.maxConcurrency = GetParam();
    engine.suite().setServerSelectionSettings(settings);

    auto heard = boost::make_shared<Heard>();
    LatencyThreads threads;
    {
        // The scope ends the selection before its results are read.
        ServerSelection selection(&engine, heard);
        selection.setStageMaker(threads.maker());
        selection.run();
    }

    std::vector<int> ranked;
    for (const ServerEntry& entry : engine.serverSelectionResult().closestServers)
        ranked.push_back(entry.id);
    // Adjusted ranking puts server 4 (-150 ms) ahead of 1 (30 ms) and 2 (210 ms); server 3 failed
    // and is not ranked.
    EXPECT_EQ(ranked, (std::vector<int>{4, 1, 2}));
    EXPECT_EQ(heard->failed, std::vector<int>{3});
    EXPECT_EQ(heard->completed, 1);

    // The listener hears the measured minimum, without the adjustment.
    ASSERT_EQ(heard->latencies.size(), 3u);
    // In microseconds: 30000 is the 30 ms ping delay. The upper bound allows a full second on top,
    // and the order matches servers 1, 2 and 4.
    const int64_t delays[] = {30000, 10000, 50000};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(heard->latencies[i].second, delays[i]);
        EXPECT_LT(heard->latencies[i].second, delays[i] + 1000000);
    }
    const std::vector<PingDetails>& details = engine.serverSelectionResult().pingDetails;
    // There is one entry for each listed server, the failed one included at index 3.
    ASSERT_EQ(details.size(), 4u);
    EXPECT_EQ(details[0].pings.size(), 3u); // the selection's default ping count
    EXPECT_EQ(details[0].networkInfo.externalIp, "127.0.0.1");
    EXPECT_EQ(details[0].remoteIp, "127.0.0.1");
    EXPECT_EQ(details[0].major, 1u);
    EXPECT_FALSE(details[3].success);
    EXPECT_EQ(details[3].error.message(), "Latency test failed");
}

// Names the instances maxConcurrency1 and maxConcurrency10.
INSTANTIATE_TEST_SUITE_P(Concurrency, ServerSelectionLoopback, ::testing::Values(uint8_t{1}, uint8_t{10}),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return "maxConcurrency" + std::to_string(info.param);
                         });

} // namespace
