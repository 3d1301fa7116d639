// A download with CPU metrics, run by the engine's threaded stage against
// the reference test server: one sample a second beside the transfer, the
// same samples in the statistics and at the listener, delivered one event
// at a time with the stage's others, and none once the stage has ended.
#include "suite/stages/StageCpuMetrics.h"

#include "common/ProcStat.h"
#include "common/ServerProcess.h"
#include "suite/stages/TransferHarness.h"
#include "suite/stats/SuiteStats.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class CpuListener : public Avemo::IProgressListener {
public:
    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading&) override { Event event(*this); }
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading&) override
    {
        Event event(*this);
        std::lock_guard<std::mutex> guard(mutex);
        completedAt = Clock::now();
        ended = true;
    }
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        errors.push_back(error.message());
        ended = true;
    }
    void onCpuMetrics(const Avemo::CpuUsageSample& sample) override
    {
        Event event(*this);
        // Long enough that a progress report would run into it, were the
        // two not serialised by the stage.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        std::lock_guard<std::mutex> guard(mutex);
        samples.push_back(sample);
        arrivals.push_back(Clock::now());
    }

    // Counts callbacks that began while another one was still running.
    struct Event {
        explicit Event(CpuListener& l) : listener(l)
        {
            if (listener.inside.fetch_add(1) != 0)
                ++listener.overlaps;
        }
        ~Event() { listener.inside.fetch_sub(1); }
        CpuListener& listener;
    };

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> ended{false};
    std::mutex mutex;
    std::vector<Avemo::CpuUsageSample> samples;
    std::vector<Clock::time_point> arrivals;
    Clock::time_point completedAt;
    std::vector<std::string> errors;
};

TEST(StageCpuMetrics, SamplesOnceASecondBesideADownloadAndNoneAfterItsEnd)
{
    TestServerSupport::ServerProcess server;
    ASSERT_TRUE(server.running());
    TransferTest::Harness harness(server.port());
    auto config = harness.suite()->config();
    Avemo::Config::Stage download = TransferTest::Harness::stage(Avemo::Config::StageType::Download, 3);
    download.withCpuMetrics = true;
    config.stages().push_back(download);
    auto suite = Avemo::Suite::create(config, harness.suite()->socketFactory(), harness.suite()->clock(),
                                      harness.suite()->threadFactory(), nullptr);
    auto listener = boost::make_shared<CpuListener>();
    suite->setProgressListener(listener);
    const Clock::time_point start = Clock::now();
    suite->startNextStage();
    for (int i = 0; i < 1000 && !listener->ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(listener->ended);
    // A sample that was due right at the end would come within a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    std::lock_guard<std::mutex> guard(listener->mutex);
    ASSERT_TRUE(listener->errors.empty()) << listener->errors.front();
    const auto& samples = listener->samples;
    ASSERT_GE(samples.size(), 2u);
    EXPECT_LE(samples.size(), 4u);
    EXPECT_GE(listener->arrivals.front() - start, std::chrono::milliseconds(900)) << "the first comes after a second";
    for (size_t i = 1; i < listener->arrivals.size(); ++i)
        EXPECT_GE(listener->arrivals[i] - listener->arrivals[i - 1], std::chrono::milliseconds(900));
    EXPECT_LT(listener->arrivals.back(), listener->completedAt) << "no sample after the end";
    EXPECT_EQ(listener->overlaps.load(), 0) << "samples are delivered under the stage's lock";

    const size_t cores = TestSupport::procStatCoreLines();
    const auto stats = suite->suiteStats()->stageStats(Avemo::Config::StageType::Download);
    ASSERT_TRUE(stats);
    const auto recorded = stats->cpuSamples();
    ASSERT_EQ(recorded.size(), samples.size()) << "the statistics hold exactly what the listener heard";
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(recorded[i].timestamp, samples[i].timestamp);
        EXPECT_EQ(recorded[i].total.total, samples[i].total.total);
        EXPECT_EQ(samples[i].cores.size(), cores);
        EXPECT_NEAR(samples[i].total.total + samples[i].total.idle, 100, 1e-9);
    }
    EXPECT_EQ(suite->suiteStats()->toJson().get_child("download.cpuMetrics").size(), samples.size());
}

} // namespace
