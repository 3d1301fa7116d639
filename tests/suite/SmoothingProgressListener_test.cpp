// The progress smoother on a real suite, clock and thread factory: which
// completions it animates, for how long and in how many steps, on which
// thread the events arrive, and what it lets go of afterwards.
#include "support/LogCapture.h"
#include "FakeNetwork.h"
#include "suite/stages/TransferHarness.h"

#include "suite/Logger.h"
#include "suite/RunningStage.h"
#include "suite/SmoothingProgressListener.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/config/Stage.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Avemo::Config::StageType;

constexpr int64_t OneSecond = 1000000;
constexpr double JitterPercent = 0.05;
constexpr int64_t Bandwidth = 12345678;

// A stage that only takes its place in the suite's order.
class IdleStage : public Avemo::RunningStage {
public:
    void start() override {}
    void closeAll() override {}
};

// Lets a test refuse new threads.
class SwitchableThreads : public Avemo::Posix::ThreadFactory {
public:
    boost::shared_ptr<Avemo::IThread> createThread(Avemo::ThreadEntry entry, void* argument) override
    {
        if (refuse)
            return nullptr;
        return ThreadFactory::createThread(entry, argument);
    }
    std::atomic<bool> refuse{false};
};

struct Event {
    Avemo::Reading reading;
    std::thread::id thread;
    Clock::time_point at;
};

// Keeps what reaches it, with the delivering thread; holds no suite.
class Inner : public Avemo::IProgressListener {
public:
    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        progress.push_back({reading, std::this_thread::get_id(), Clock::now()});
    }
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        completions.push_back({reading, std::this_thread::get_id(), Clock::now()});
        m_changed.notify_all();
    }
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error&) override {}

    bool waitForCompletion(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !completions.empty(); });
    }
    std::vector<Event> progressEvents()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return progress;
    }
    std::vector<Event> completionEvents()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return completions;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> progress;
    std::vector<Event> completions;
};

// A suite of latency, download and upload (15 s each), its smoother in
// front of an Inner, advanced to the stage at `index`.
struct World {
    explicit World(uint32_t index, int64_t maxDuration = OneSecond)
    {
        Avemo::Config::Suite config;
        config.setTestServer(Avemo::ServerEntry(1, "", "127.0.0.1", 1));
        for (int32_t type : {StageType::Latency, StageType::Download, StageType::Upload})
            config.addStage(TransferTest::Harness::stage(type, 15));
        threads = boost::make_shared<SwitchableThreads>();
        auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
        suite = Avemo::Suite::create(config, boost::make_shared<KestrunTest::FakeSocketFactory>(), clock, threads,
                                     nullptr);
        suite->setStageMaker([](const auto&, const auto&, const auto&, const auto&) {
            return boost::make_shared<IdleStage>();
        });
        inner = boost::make_shared<Inner>();
        smoothing = boost::make_shared<Avemo::SmoothingProgressListener>(inner, maxDuration, JitterPercent);
        suite->setProgressListener(smoothing);
        for (uint32_t i = 0; i <= index; ++i)
            suite->startNextStage();
    }

    // A completion of the current stage at this progress.
    void complete(double progress, int64_t bandwidth = Bandwidth)
    {
        Avemo::Reading reading;
        reading.progress = progress;
        reading.bandwidth = bandwidth;
        reading.bytes = 99;
        smoothing->onStageComplete(suite, reading);
    }

    boost::shared_ptr<SwitchableThreads> threads;
    boost::shared_ptr<Avemo::Suite> suite;
    boost::shared_ptr<Inner> inner;
    boost::shared_ptr<Avemo::SmoothingProgressListener> smoothing;
};

struct Case {
    const char* name;
    uint32_t stageIndex;
    double progress;
    int64_t maxDuration;
    size_t progressReadings; // animated progress before the completion
    bool ownThread;          // the completion comes from a thread of the smoother's
    int minMillis;           // the animation lasts at least this
    int maxMillis;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class Smoothing : public testing::TestWithParam<Case> {};

TEST_P(Smoothing, AnimatesTheRestOfAnEarlyStoppedTransfer)
{
    const Case& c = GetParam();
    KestrunTest::LogCapture log;
    World world(c.stageIndex, c.maxDuration);
    const auto start = Clock::now();
    world.complete(c.progress);
    ASSERT_TRUE(world.inner->waitForCompletion(5000));

    const std::vector<Event> progress = world.inner->progressEvents();
    const std::vector<Event> completions = world.inner->completionEvents();
    ASSERT_EQ(completions.size(), 1u);
    const Event& done = completions[0];
    const bool animated = c.ownThread;
    EXPECT_EQ(done.thread != std::this_thread::get_id(), c.ownThread);
    EXPECT_EQ(done.reading.progress, animated ? 1.0 : c.progress);
    EXPECT_EQ(done.reading.bandwidth, Bandwidth);
    EXPECT_EQ(done.reading.bytes, 99);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(done.at - start).count();
    EXPECT_GE(took, c.minMillis);
    EXPECT_LE(took, c.maxMillis);

    ASSERT_EQ(progress.size(), c.progressReadings);
    const double step = progress.empty() ? 0 : (1.0 - c.progress) / double(progress.size() + 1);
    const double band = Bandwidth * JitterPercent / 100.0;
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_NEAR(progress[i].reading.progress, c.progress + step * double(i + 1), 1e-9) << i;
        EXPECT_LE(std::abs(double(progress[i].reading.bandwidth - Bandwidth)), band) << i;
        EXPECT_EQ(progress[i].thread, done.thread) << i;
    }

    const size_t warnings = log->countContaining("but doesn't support smoothing.");
    EXPECT_EQ(warnings, c.stageIndex == 0 && c.progress < 1.0 ? 1u : 0u);
    if (animated) {
        EXPECT_EQ(log->countContaining("Smoothing graph for test with " + std::to_string(c.progress).substr(0, 5) +
                                       " progress, with duration of "),
                  1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Smoothing,
    testing::Values(
        // 0.4 of a 15 s stage is 6 s: cut to the one-second maximum, 60
        // updates at 60 a second: 59 readings, then the completion.
        Case{"DownloadAtSixtyPercentTakesTheMaximum", 1, 0.6, OneSecond, 59, true, 900, 4000},
        // 0.01 of 15 s is 150 ms: 9 updates.
        Case{"UploadNearlyDoneTakesWhatWasLeft", 2, 0.99, OneSecond, 8, true, 120, 3000},
        Case{"FullProgressPassesAtOnce", 1, 1.0, OneSecond, 0, false, 0, 1000},
        Case{"LatencyStageIsNotSmoothed", 0, 0.4, OneSecond, 0, false, 0, 1000},
        // Writers that draw no bar: no animation, but the completion still
        // comes complete, from the smoother's thread.
        Case{"NoDurationCompletesAtOnce", 1, 0.6, 0, 0, true, 0, 1000}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SmoothingJitter, TheSameSpeedAnimatesTheSameWay)
{
    auto speeds = [](int64_t bandwidth) {
        World world(1);
        world.complete(0.9, bandwidth);
        EXPECT_TRUE(world.inner->waitForCompletion(5000));
        std::vector<int64_t> seen;
        for (const Event& e : world.inner->progressEvents())
            seen.push_back(e.reading.bandwidth);
        return seen;
    };
    const std::vector<int64_t> first = speeds(Bandwidth);
    ASSERT_EQ(first.size(), 59u); // 0.1 of 15 s: still the whole second
    EXPECT_EQ(speeds(Bandwidth), first);
    EXPECT_NE(speeds(Bandwidth + 1), first);
    EXPECT_GT(std::set<int64_t>(first.begin(), first.end()).size(), 10u) << "no jitter at all";
}

// The suite moving on ends the animation without a word.
TEST(SmoothingLifetime, ANewStageEndsTheAnimation)
{
    World world(1);
    world.complete(0.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    world.suite->startNextStage();
    EXPECT_FALSE(world.inner->waitForCompletion(1500));
    EXPECT_LT(world.inner->progressEvents().size(), 59u);
}

// The suite holds its smoother: once an animation has ended, the smoother
// must not hold the suite, or neither would ever go.
TEST(SmoothingLifetime, KeepsNoSuiteAfterTheAnimation)
{
    World world(1);
    world.complete(0.99);
    ASSERT_TRUE(world.inner->waitForCompletion(5000));
    const boost::weak_ptr<Avemo::Suite> watched = world.suite;
    world.suite.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!watched.expired() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watched.expired());
}

// Someone waits for the completion without a limit: when no thread can be
// had for the animation, it comes at once, complete.
TEST(SmoothingLifetime, WithoutAThreadTheCompletionComesAtOnce)
{
    KestrunTest::LogCapture log;
    World world(1);
    world.threads->refuse = true;
    world.complete(0.6);
    const std::vector<Event> completions = world.inner->completionEvents();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].thread, std::this_thread::get_id());
    EXPECT_EQ(completions[0].reading.progress, 1.0);
    EXPECT_EQ(completions[0].reading.bandwidth, Bandwidth);
    EXPECT_EQ(log->countContaining("Cannot start the progress smoothing"), 1u);
}

} // namespace
