// The runner with stand-in stage objects, a fake engine clock and real
// threads. Every wait is bounded.
#include "suite/StartThread.h"
#include "suite/ThreadedStage.h"
#include "suite/posix/ThreadFactory.h"
#include "support/PausingClock.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Avemo::ConnectionScope;
using Avemo::Reading;
namespace StageType = Avemo::Config;

constexpr int64_t T0 = 1000000;
constexpr int64_t Second = 1000000;

class FakeClock : public Avemo::ISystemClock {
public:
    std::atomic<int64_t> monotonic{T0};
    int64_t wallClockMicros() override { return 1700000000000000; }
    std::string formatLocalTime(bool) override { return std::string(); }
    int64_t monotonicMicros() override { return monotonic.load(); }
    int64_t wallClockMillis() override { return 1700000000000; }
    std::string monotonicClockName() override { return "fake"; }
};

class RecordingListener : public Avemo::IProgressListener {
public:
    explicit RecordingListener(Avemo::IThreadFactory& threads) : ended(threads.createSemaphore(0)) {}

    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Reading&) override { ++progress; }
    void onInvalidTimestamp(const boost::shared_ptr<Avemo::Suite>&,
                            const boost::shared_ptr<Avemo::InvalidTimestampNotice>&) override
    {
        ++invalidTimestamps;
    }
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Reading& reading) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            completed.push_back(reading);
        }
        ended->post();
    }
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error) override
    {
        {
            std::lock_guard<std::mutex> guard(mutex);
            errors.push_back(error);
        }
        ended->post();
    }
    size_t completions()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return completed.size();
    }
    size_t errorCount()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return errors.size();
    }

    std::atomic<int> progress{0};
    std::atomic<int> invalidTimestamps{0};
    std::mutex mutex;
    std::vector<Reading> completed;
    std::vector<Avemo::Error> errors;
    boost::shared_ptr<Avemo::ISemaphore> ended;
};

// A stage object whose run() is a script of the test.
class StandIn : public Avemo::BaseStage {
public:
    using Script = std::function<void(StandIn&)>;

    StandIn(boost::shared_ptr<Avemo::Suite> suite, const Avemo::Config::Stage& config,
            boost::shared_ptr<Avemo::ThroughputCalculator> calculator,
            boost::shared_ptr<Avemo::IProgressListener> reportTo, Script script)
        : BaseStage(std::move(suite), config, std::move(calculator)), m_reportTo(reportTo), m_script(std::move(script))
    {
        ++alive;
    }
    ~StandIn() override { --alive; }
    void run() override { m_script(*this); }
    void close() override { closed = true; }
    void stop() override { stopped = true; }

    boost::shared_ptr<Avemo::IProgressListener> reportTo() { return m_reportTo.lock(); }
    void complete(const Reading& reading)
    {
        if (auto l = reportTo())
            l->onStageComplete(m_suite, reading);
    }
    void failWith(const Avemo::Error& error)
    {
        if (auto l = reportTo())
            l->onError(m_suite, error);
    }
    // Waits until closed, at most `limit`.
    void waitClosed(std::chrono::milliseconds limit = 5000ms)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!closed && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }

    std::atomic<bool> closed{false};
    std::atomic<bool> stopped{false};
    // Stand-ins not yet released: made, queued for a thread, or running.
    static std::atomic<int> alive;

private:
    boost::weak_ptr<Avemo::IProgressListener> m_reportTo;
    Script m_script;
};

std::atomic<int> StandIn::alive{0};

struct Created {
    int32_t type;
    ConnectionScope scope;
};

// The runner with createStage replaced: every stage object is a stand-in
// running the script the test chooses by type.
class TestStage : public Avemo::ThreadedStage {
public:
    using ScriptFor = std::function<StandIn::Script(int32_t type, int index)>;

    TestStage(const boost::shared_ptr<Avemo::Suite>& suite, const Avemo::Config::Stage& config,
              boost::shared_ptr<Avemo::EngineStats::SuiteStats> stats, ScriptFor scripts)
        : ThreadedStage(suite, config, nullptr, nullptr, std::move(stats)), m_scripts(std::move(scripts))
    {
    }

    std::vector<Created> created()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_created;
    }

protected:
    boost::shared_ptr<Avemo::BaseStage> createStage(const Avemo::Config::Stage& config,
                                                    const boost::shared_ptr<Avemo::ThroughputCalculator>& calculator,
                                                    ConnectionScope scope,
                                                    const boost::shared_ptr<Avemo::IProgressListener>& listener) override
    {
        if (config.type < 1 || config.type > 9)
            return nullptr;
        int index;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            index = static_cast<int>(m_created.size());
            m_created.push_back(Created{config.type, scope});
        }
        return boost::make_shared<StandIn>(suite(), config, calculator, listener, m_scripts(config.type, index));
    }

private:
    ScriptFor m_scripts;
    std::mutex m_mutex;
    std::vector<Created> m_created;
};

// Starts every thread but a stage's monitor, so that only the test ticks:
// the stage then runs exactly as it does when no monitor can be started.
class ThreadsWithoutMonitor : public Avemo::IThreadFactory {
public:
    boost::shared_ptr<Avemo::ILock> createLock() override { return m_threads.createLock(); }
    boost::shared_ptr<Avemo::ISemaphore> createSemaphore(int initialCount) override
    {
        return m_threads.createSemaphore(initialCount);
    }
    boost::shared_ptr<Avemo::IThread> createThread(Avemo::ThreadEntry entry, void* argument) override
    {
        if (entry == &Avemo::runnableThreadEntry &&
            dynamic_cast<Avemo::ThreadedStage*>(static_cast<boost::shared_ptr<Avemo::Runnable>*>(argument)->get()))
            return {};
        return m_threads.createThread(entry, argument);
    }

private:
    Avemo::Posix::ThreadFactory m_threads;
};

class RunnerTest : public testing::Test {
protected:
    void SetUp() override
    {
        config.setProgressRate(250); // a tick every 4 ms of real time
        listener = boost::make_shared<RecordingListener>(*threads);
    }

    // No thread of a test outlives it: close what still runs, then wait
    // (bounded) until the monitor and every stand-in have returned.
    void TearDown() override
    {
        if (auto stage = made->lock())
            stage->closeAll();
        lastMade.reset();
        for (int i = 0; i < 3000 && (!made->expired() || StandIn::alive.load() > 0); ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(made->expired());
        EXPECT_EQ(StandIn::alive.load(), 0);
    }

    Avemo::Config::Stage stage(int32_t type, uint8_t connections, uint16_t seconds)
    {
        Avemo::Config::Stage s;
        s.type = type;
        s.threadCount = connections;
        s.testDurationSeconds = seconds;
        s.minTestDurationSeconds = 0;
        s.maxBytesPerConnection = 0;
        s.isServerUploadEnabled = false;
        return s;
    }

    // A suite whose first stage is a latency stage that only stores
    // `latencyMicros` (when positive), and whose second is `second`.
    boost::shared_ptr<TestStage> run(const Avemo::Config::Stage& second, TestStage::ScriptFor scripts,
                                     int64_t latencyMicros = 0)
    {
        Avemo::Config::Stage latency = stage(StageType::StageType::Latency, 1, 1);
        config.setStages({latency, second});
        suite = Avemo::Suite::create(config, nullptr, suiteClock,
                                     suiteThreads ? suiteThreads : boost::shared_ptr<Avemo::IThreadFactory>(threads),
                                     nullptr);
        suite->setProgressListener(listener);
        stats = boost::make_shared<Avemo::EngineStats::SuiteStats>(threads);
        struct Idle : Avemo::RunningStage {
            void start() override {}
            void closeAll() override {}
        };
        suite->setStageMaker([](const boost::shared_ptr<Avemo::Suite>&, const Avemo::Config::Stage&,
                                const boost::shared_ptr<Avemo::ConnectionResolver>&,
                                const boost::shared_ptr<Avemo::ConnectionResolver>&) {
            return boost::make_shared<Idle>();
        });
        suite->startNextStage();
        if (latencyMicros > 0) {
            Reading measured;
            measured.latency = latencyMicros;
            measured.progress = 1.0;
            suite->storeReading(measured);
        }
        suite->onStageFinished();

        // The fixture, not the maker, holds the stage: a suite that held its
        // stage would never be let go.
        suite->setStageMaker([this, scripts](const boost::shared_ptr<Avemo::Suite>& s, const Avemo::Config::Stage& c,
                                             const boost::shared_ptr<Avemo::ConnectionResolver>&,
                                             const boost::shared_ptr<Avemo::ConnectionResolver>&) {
            lastMade = boost::make_shared<TestStage>(s, c, stats, scripts);
            *made = lastMade;
            return lastMade;
        });
        suite->startNextStage();
        return lastMade;
    }

    // Moves the fake clock on by `step` every real millisecond until the
    // stage ends (or five real seconds pass).
    bool driveUntilEnded(int64_t step)
    {
        for (int i = 0; i < 5000; ++i) {
            if (listener->ended->timedWait(1000) == 0)
                return true;
            clock->monotonic += step;
        }
        return false;
    }

    boost::shared_ptr<Avemo::Posix::ThreadFactory> threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    // The suite's threads when set; `threads` otherwise.
    boost::shared_ptr<Avemo::IThreadFactory> suiteThreads;
    boost::shared_ptr<FakeClock> clock = boost::make_shared<FakeClock>();
    boost::shared_ptr<Avemo::SuiteClock> suiteClock =
        boost::make_shared<Avemo::SuiteClock>(Avemo::SuiteClock::Monotonic, clock);
    Avemo::Config::Suite config;
    boost::shared_ptr<RecordingListener> listener;
    boost::shared_ptr<Avemo::Suite> suite;
    boost::shared_ptr<Avemo::EngineStats::SuiteStats> stats;
    boost::shared_ptr<TestStage> lastMade;
    boost::shared_ptr<boost::weak_ptr<TestStage>> made = boost::make_shared<boost::weak_ptr<TestStage>>();
};

// Transfers until the calculator says finished or the runner closes it (at
// most five real seconds), then reports completion even if closed
// meanwhile: a late event the runner must ignore.
StandIn::Script transferThenComplete()
{
    return [](StandIn& self) {
        auto calculator = self.throughputCalculator();
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!calculator->isFinished() && !self.closed && std::chrono::steady_clock::now() < until) {
            calculator->addBytes(1000);
            std::this_thread::sleep_for(100us);
        }
        self.complete(calculator->reading());
    };
}

TEST_F(RunnerTest, LastWorkerAndMonitorRaceEndsTheStageOnce)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        listener = boost::make_shared<RecordingListener>(*threads);
        auto runner = run(stage(StageType::StageType::Download, 4, 1),
                          [](int32_t, int) { return transferThenComplete(); });
        ASSERT_TRUE(runner);
        ASSERT_TRUE(driveUntilEnded(20000));
        std::this_thread::sleep_for(30ms); // room for a second, wrong, end
        // A tick that was already waiting for the lock when the stage ended.
        runner->tick();
        EXPECT_EQ(listener->completions(), 1u);
        EXPECT_EQ(listener->errorCount(), 0u);
        EXPECT_TRUE(runner->allWorkersDone());
        EXPECT_EQ(listener->completed.at(0).progress, 1.0);
        EXPECT_EQ(suite->readingFor(StageType::StageType::Download).first, true);
    }
}

TEST_F(RunnerTest, TransferSurvivesAsManyFailuresAsConnections)
{
    auto runner = run(stage(StageType::StageType::Download, 4, 10), [](int32_t, int) {
        return [](StandIn& self) { self.failWith(Avemo::Error(3, "Cannot read: ")); };
    });
    ASSERT_EQ(listener->ended->timedWait(5000000), 0);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(listener->errorCount(), 1u);
    EXPECT_EQ(listener->errors[0].message(), "Cannot read: ");
    EXPECT_EQ(listener->completions(), 0u);
    // Four initial connections, four replacements from the "scaled" scope;
    // the fifth failure ends the stage.
    const auto created = runner->created();
    ASSERT_EQ(created.size(), 8u);
    for (size_t i = 0; i < created.size(); ++i)
        EXPECT_EQ(created[i].scope, i < 4 ? ConnectionScope::initial : ConnectionScope::scaled);
    EXPECT_EQ(runner->throughputCalculator()->failureCount(), 5);
    EXPECT_EQ(runner->error().message(), "Cannot read: ");
    clock->monotonic += 20 * Second;
    runner->tick(); // after the failure: nothing more
    EXPECT_EQ(listener->completions() + listener->errorCount(), 1u);
}

TEST_F(RunnerTest, OtherStagesFailAtTheFirstFailure)
{
    auto runner = run(stage(StageType::StageType::Traceroute, 2, 10), [](int32_t, int index) {
        return [index](StandIn& self) {
            if (index == 0)
                self.failWith(Avemo::Error(6, "Cannot write: "));
            else
                self.waitClosed();
        };
    });
    ASSERT_EQ(listener->ended->timedWait(5000000), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listener->errorCount(), 1u);
    EXPECT_EQ(runner->created().size(), 2u); // no replacement
    EXPECT_TRUE(runner->allWorkersDone());
}

TEST_F(RunnerTest, UnknownStageTypeFailsOnceAsUnconfigured)
{
    for (int32_t type : {0, 42}) {
        SCOPED_TRACE(type);
        listener = boost::make_shared<RecordingListener>(*threads);
        auto runner = run(stage(type, 3, 10), [](int32_t, int) { return [](StandIn&) {}; });
        ASSERT_EQ(listener->ended->timedWait(5000000), 0);
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(listener->errorCount(), 1u);
        EXPECT_EQ(listener->errors[0].code(), 16);
        EXPECT_EQ(listener->errors[0].message(), "Unconfigured stage");
        EXPECT_EQ(listener->completions(), 0u);
        ASSERT_TRUE(runner);
        EXPECT_TRUE(runner->created().empty());
        EXPECT_TRUE(runner->allWorkersDone());
    }
}

TEST_F(RunnerTest, LatencyStageDeliversItsLastConnectionsReading)
{
    auto runner = run(stage(StageType::StageType::Latency, 1, 10), [](int32_t, int) {
        return [](StandIn& self) {
            Reading own;
            own.latency = 12345;
            own.progress = 0.5;
            if (auto l = self.reportTo())
                l->onProgress(self.suite(), own); // no monitor: passed on
            own.progress = 1.0;
            self.complete(own);
            self.complete(own); // late: ignored
        };
    });
    ASSERT_EQ(listener->ended->timedWait(5000000), 0);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listener->progress.load(), 1);
    ASSERT_EQ(listener->completions(), 1u);
    EXPECT_EQ(listener->completed[0].latency, 12345);
    runner->start(); // a second start does nothing
    EXPECT_EQ(runner->created().size(), 1u);
    ASSERT_TRUE(stats->stageStats(StageType::StageType::Latency));
}

TEST_F(RunnerTest, CompanionEventsNeitherEndNorFailTheStage)
{
    Avemo::Config::Stage upload = stage(StageType::StageType::Upload, 2, 1);
    upload.isServerUploadEnabled = true;
    upload.withCpuMetrics = true;
    auto runner = run(upload, [](int32_t type, int) -> StandIn::Script {
        if (type == StageType::StageType::Upload)
            return transferThenComplete();
        return [](StandIn& self) { // a server-statistics or CPU companion that gives up at once
            self.failWith(Avemo::Error(9, "Cannot read from socket (0 bytes read)"));
            self.complete(Reading());
            self.waitClosed();
        };
    });
    ASSERT_TRUE(runner);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listener->completions() + listener->errorCount(), 0u);
    EXPECT_EQ(runner->throughputCalculator()->failureCount(), 0);
    ASSERT_TRUE(driveUntilEnded(20000));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listener->completions(), 1u);
    EXPECT_EQ(listener->errorCount(), 0u);
    const auto created = runner->created();
    ASSERT_EQ(created.size(), 4u);
    EXPECT_EQ(created[2].type, StageType::StageType::Metadata);
    EXPECT_EQ(created[3].type, StageType::StageType::CpuMetrics);
}

TEST_F(RunnerTest, RunsToItsEndWhenOnlyItsThreadsKnowIt)
{
    // No monitor, and the stage objects only watch their listener: nothing
    // but the stage itself keeps it alive until its last connection ends.
    auto runner = run(stage(StageType::StageType::Latency, 2, 10), [](int32_t, int) {
        return [](StandIn& self) {
            std::this_thread::sleep_for(20ms);
            Reading own;
            own.progress = 1.0;
            self.complete(own);
        };
    });
    boost::weak_ptr<TestStage> watched = runner;
    runner.reset();
    lastMade.reset();
    ASSERT_EQ(listener->ended->timedWait(5000000), 0);
    EXPECT_EQ(listener->completions(), 1u);
    for (int i = 0; i < 1000 && !watched.expired(); ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watched.expired()) << "the stage lets go of itself once it has ended";
}

TEST_F(RunnerTest, TickAndConnectionsNeverMakeTheClockSeemToRunBackwards)
{
    // A connection reaches the calculator while a tick is reading the time:
    // the tick's update must not carry a time older than the one counted.
    auto pausing = boost::make_shared<KestrunTest::PausingClock>(T0);
    suiteClock = boost::make_shared<Avemo::SuiteClock>(Avemo::SuiteClock::Monotonic, pausing);
    auto runner = run(stage(StageType::StageType::Latency, 1, 10),
                      [](int32_t, int) { return [](StandIn& self) { self.waitClosed(); }; });
    ASSERT_TRUE(runner);
    auto calculator = runner->throughputCalculator();
    calculator->addBytes(0); // starts the measurement

    pausing->pauseNext = true;
    std::thread monitor([&] { runner->tick(); });
    const bool paused = pausing->waitUntilPaused();
    calculator->addBytes(1000);
    pausing->release();
    monitor.join();

    EXPECT_TRUE(paused);
    EXPECT_EQ(listener->invalidTimestamps.load(), 0);
    runner->closeAll();
}

class ScalingTest : public RunnerTest {
protected:
    void SetUp() override
    {
        RunnerTest::SetUp();
        // The test ticks by hand, at times of its own: a monitor's tick in
        // between, however late, would be one step more for the stage.
        suiteThreads = boost::make_shared<ThreadsWithoutMonitor>();
        auto dynamic = config.dynamicSettings();
        dynamic.download.isScalingEnabled = true;
        config.setDynamicSettings(dynamic);
    }

    // One idle connection; bytes and ticks come from the test.
    boost::shared_ptr<TestStage> idleDownload(int64_t latencyMicros)
    {
        return run(stage(StageType::StageType::Download, 1, 10),
                   [](int32_t, int) { return [](StandIn& self) { self.waitClosed(); }; }, latencyMicros);
    }

    // The same for a 10 s upload whose figure is the server's measurement.
    boost::shared_ptr<TestStage> idleServerMeasuredUpload()
    {
        Avemo::Config::Stage upload = stage(StageType::StageType::Upload, 1, 10);
        upload.isServerUploadEnabled = true;
        upload.isClientPrimaryMeasureMethod = 0;
        return run(upload, [](int32_t, int) { return [](StandIn& self) { self.waitClosed(); }; });
    }

    void at(TestStage& runner, int64_t elapsed, int64_t bytes)
    {
        clock->monotonic = T0 + elapsed;
        runner.throughputCalculator()->addBytes(bytes);
        runner.tick();
    }
};

TEST_F(ScalingTest, AddsConnectionsTowardTheBandwidthDelayProductOnlyWhileRampingUp)
{
    // 100 ms latency: one connection covers 100,000 bytes / 0.1 s = 1 MB/s.
    auto runner = idleDownload(100000);
    ASSERT_TRUE(runner);
    at(*runner, 0, 0); // starts the measurement
    at(*runner, 400000, 2000000);
    EXPECT_EQ(runner->created().size(), 1u) << "not before the first half second";
    at(*runner, 500000, 500000); // 5 MB/s: five connections wanted
    auto created = runner->created();
    ASSERT_EQ(created.size(), 5u);
    EXPECT_EQ(created[4].scope, ConnectionScope::scaled);
    at(*runner, 700000, 4000000); // same half-second step: nothing more
    EXPECT_EQ(runner->created().size(), 5u);
    at(*runner, 5100000, 500000000); // past half progress: never
    EXPECT_EQ(runner->created().size(), 5u);
    runner->closeAll();
}

TEST_F(ScalingTest, NeverWithoutAStoredLatency)
{
    auto runner = idleDownload(0);
    ASSERT_TRUE(runner);
    at(*runner, 0, 0);
    at(*runner, 500000, 2500000);
    at(*runner, 1000000, 2500000);
    EXPECT_EQ(runner->created().size(), 1u);
    runner->closeAll();
}

TEST_F(ScalingTest, ManyConnectionsAreCappedNotWrapped)
{
    auto dynamic = config.dynamicSettings();
    dynamic.download.maxConnections = 255;
    config.setDynamicSettings(dynamic);
    // 1 s latency at 300 MB/s asks for 3,000 connections: 255, not 3,000 mod 256.
    auto runner = idleDownload(1000000);
    ASSERT_TRUE(runner);
    at(*runner, 0, 0);
    at(*runner, 500000, 150000000);
    EXPECT_EQ(runner->created().size(), 255u);
    runner->closeAll();
}

TEST_F(ScalingTest, StableSpeedEndsTheStageEarly)
{
    auto dynamic = config.dynamicSettings();
    dynamic.download.isScalingEnabled = false;
    dynamic.stableStop.isEnabled = true;
    config.setDynamicSettings(dynamic);
    auto runner = idleDownload(0);
    ASSERT_TRUE(runner);
    at(*runner, 0, 0);
    for (int64_t t = 100000; t <= 5000000 && listener->completions() == 0; t += 100000)
        at(*runner, t, 100000);
    ASSERT_EQ(listener->completions(), 1u);
    const Reading& result = listener->completed[0];
    EXPECT_TRUE(result.snapshot.valid);
    EXPECT_EQ(result.snapshot.elapsed, 3600000);
    EXPECT_LT(result.progress, 1.0);
    EXPECT_TRUE(runner->throughputCalculator()->isFinished()) << "transfers stop with the stage";
    EXPECT_TRUE(runner->allWorkersDone());
}

TEST_F(ScalingTest, SlowProgressRateOnlyThinsWhatTheListenerIsShown)
{
    config.setProgressRate(2); // half a second between reports
    auto dynamic = config.dynamicSettings();
    dynamic.download.isScalingEnabled = false;
    config.setDynamicSettings(dynamic);
    auto runner = idleDownload(0);
    ASSERT_TRUE(runner);
    constexpr int64_t Tick = 1000000 / 60;
    at(*runner, 0, 0);
    int64_t t = 0;
    for (int k = 1; k <= 120; ++k) // two seconds of ticks at the engine's own cadence
        at(*runner, t = k * Tick, 20000);
    // One report at the first tick and one per half second after it.
    EXPECT_GE(listener->progress.load(), 4);
    EXPECT_LE(listener->progress.load(), 5);
    // Every tick still refreshed the measurement.
    EXPECT_EQ(runner->buildReading().elapsed, t);
    runner->closeAll();
}

TEST_F(ScalingTest, LostServerMeasurementLeavesTheClientsWholeStage)
{
    auto runner = idleServerMeasuredUpload();
    ASSERT_TRUE(runner);
    at(*runner, 0, 0);
    clock->monotonic = T0 + Second;
    runner->serverCalculator()->setTotal(4000000, Second);
    at(*runner, Second, 4000000);
    ASSERT_EQ(runner->buildReading().measuredBy, Reading::MeasuredByServer);

    runner->serverCalculator()->abandon(); // the statistics are gone for good
    at(*runner, 2 * Second, 4000000);
    Reading reading = runner->buildReading();
    EXPECT_EQ(reading.measuredBy, Reading::MeasuredByClient);
    EXPECT_EQ(reading.bytes, 8000000);
    EXPECT_FALSE(reading.companion);

    // Ticks on to the stage's end (a jump there would be a stopped process).
    for (int64_t t = 2 * Second + Second / 4; t <= 10 * Second; t += Second / 4)
        at(*runner, t, 1000000);
    ASSERT_EQ(listener->completions(), 1u);
    const Reading& result = listener->completed[0];
    EXPECT_EQ(result.measuredBy, Reading::MeasuredByClient);
    EXPECT_EQ(result.elapsed, 10 * Second) << "the whole stage";
    EXPECT_EQ(result.bytes, 40000000);
}

TEST_F(ScalingTest, ServerMeasuredUploadLeadsWithTheClientAsCompanion)
{
    auto runner = idleServerMeasuredUpload();
    ASSERT_TRUE(runner);
    ASSERT_TRUE(runner->serverCalculator());
    at(*runner, 0, 0);
    clock->monotonic = T0 + Second;
    runner->serverCalculator()->setTotal(4100000, Second);
    at(*runner, Second, 4000000);

    Reading reading = runner->buildReading();
    EXPECT_EQ(reading.measuredBy, Reading::MeasuredByServer);
    EXPECT_EQ(reading.bytes, 4100000);
    EXPECT_EQ(reading.stageType, 4u);
    ASSERT_TRUE(reading.companion);
    EXPECT_EQ(reading.companion->measuredBy, Reading::MeasuredByClient);
    EXPECT_EQ(reading.companion->bytes, 4000000);

    // The server kept measuring to the end: its figure stands.
    for (int64_t t = Second + Second / 4; t < 10 * Second; t += Second / 4) {
        clock->monotonic = T0 + t;
        runner->serverCalculator()->setTotal(4100000 + (t - Second) * 4, t);
        at(*runner, t, 1000000);
    }
    clock->monotonic = T0 + 10 * Second;
    runner->serverCalculator()->setTotal(40100000, 10 * Second);
    at(*runner, 10 * Second, 1000000);
    ASSERT_EQ(listener->completions(), 1u);
    EXPECT_EQ(listener->completed[0].measuredBy, Reading::MeasuredByServer);
    EXPECT_EQ(listener->completed[0].progress, 1.0);
    EXPECT_EQ(suite->readingFor(StageType::StageType::Upload).second.measuredBy, Reading::MeasuredByServer);
}

// The server's last total came at 1 s of a 10 s upload and none since:
// at the end its reading is 9 s old, no measurement of the stage. The
// figure is the client's, over the whole stage, with no server companion.
TEST_F(ScalingTest, ServerReadingThatStoppedComingDoesNotStand)
{
    auto runner = idleServerMeasuredUpload();
    ASSERT_TRUE(runner);
    ASSERT_TRUE(runner->serverCalculator());
    at(*runner, 0, 0);
    clock->monotonic = T0 + Second;
    runner->serverCalculator()->setTotal(4000000, Second);
    at(*runner, Second, 4000000);
    EXPECT_EQ(runner->buildReading().measuredBy, Reading::MeasuredByServer);

    // Ticks on to the stage's end (a jump there would be a stopped process).
    for (int64_t t = Second + Second / 4; t <= 10 * Second; t += Second / 4)
        at(*runner, t, 1000000);
    ASSERT_EQ(listener->completions(), 1u);
    const Reading& result = listener->completed[0];
    EXPECT_EQ(result.measuredBy, Reading::MeasuredByClient);
    EXPECT_FALSE(result.companion);
    EXPECT_EQ(result.bytes, 40000000);
    EXPECT_EQ(result.elapsed, 10 * Second);
}

} // namespace
