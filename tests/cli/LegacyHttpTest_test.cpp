// One direction of the legacy HTTP test with stand-in stages: the sampler's
// readings and figures, and the ends the test puts to the process when a
// worker reports an error (1), a thread cannot be started (3) or the server's
// name does not resolve (2).
#include "cli/LegacyHttpTest.h"

#include "cli/CLILogger.h"
#include "cli/http/LegacyHttpStages.h"
#include "suite/Logger.h"
#include "suite/config/EngineConfigLoader.h"
#include "suite/config/Stage.h"
#include "suite/support/LogCapture.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

using namespace Avemo;
using namespace Avemo::Kestrun;

// Keeps the progress readings, from the sampler's thread.
class RecordingWriter : public IEventListener {
public:
    void onLog(int, const std::string&, const std::string&, int, const std::string&) override {}
    void setResultId(const std::string&) override {}
    void onProgress(const Reading& reading) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        progress.push_back(reading);
    }
    void onStageComplete(const Reading&) override {}
    void onTestComplete(const TestResult&) override {}
    void onError(const std::string&, const Error&) override {}
    void onServerSelected(const ServerEntry&, const boost::optional<PingDetails>&, const std::string&) override {}

    std::vector<Reading> readings()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return progress;
    }

private:
    std::mutex m_mutex;
    std::vector<Reading> progress;
};

// 1,000,000 bytes every 100 ms for 1.2 s, published as the stages do.
void steadyStage(LegacyWorkerContext& worker, const boost::shared_ptr<Http::IFactory>&)
{
    for (int step = 1; step <= 12; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        worker.publish(step * int64_t(1000000), step * 100);
    }
}

void failingStage(LegacyWorkerContext& worker, const boost::shared_ptr<Http::IFactory>&)
{
    worker.publish(1000, 10);
    worker.errorCode.store(7);
}

void silentStage(LegacyWorkerContext&, const boost::shared_ptr<Http::IFactory>&) {}

// Bounded wait for a condition that another thread brings about.
template <typename Condition>
void waitFor(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Worker 0 meets a failure that ends the run; the others run until they see
// it, or for 20 s.
void refusedStage(LegacyWorkerContext& worker, const boost::shared_ptr<Http::IFactory>&)
{
    if (worker.index == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        worker.failure->raise("HTTP_UPLOAD_ERROR", "Cannot retrieve upload document", "HTTPUpload");
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int64_t ms = 1; !worker.stopped() && std::chrono::steady_clock::now() < until; ++ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        worker.publish(ms * 1000, ms);
    }
}

std::atomic<bool> g_sampling{false};

// Publishes its only count once the sampler is inside its first pass.
void lateStage(LegacyWorkerContext& worker, const boost::shared_ptr<Http::IFactory>&)
{
    waitFor([] { return g_sampling.load(); });
    worker.publish(5000, 50);
}

// Holds the sampler's first pass until the direction is over, so that the
// workers end while it runs.
class StallingWriter : public RecordingWriter {
public:
    explicit StallingWriter(LegacyTestContext& context) : m_context(context) {}
    void onProgress(const Reading& reading) override
    {
        RecordingWriter::onProgress(reading);
        if (!g_sampling.exchange(true))
            waitFor([this] { return !m_context.running.load(); });
    }

private:
    LegacyTestContext& m_context;
};

// The writer of the running direction, for the stages below to wait on.
RecordingWriter* g_writer = nullptr;

// A worker of a server that sends 1,000,000 bytes at once and then nothing
// more: once the sampler has seen them, it ends its stage at 1000 ms with
// the same count, as the download does at the end of its time.
void stalledStage(LegacyWorkerContext& worker, const boost::shared_ptr<Http::IFactory>&)
{
    worker.publish(1000000, 5);
    waitFor([] {
        const std::vector<Reading> seen = g_writer->readings();
        return !seen.empty() && seen.back().bytes == 1000000;
    });
    worker.publish(1000000, 1000);
}

// All its bytes within the first millisecond.
void instantStage(LegacyWorkerContext& worker, const boost::shared_ptr<Http::IFactory>&)
{
    worker.publish(1000000, 0);
}

// Starts threads until its allowance is spent, then none.
class RationedThreads : public Posix::ThreadFactory {
public:
    explicit RationedThreads(int allowed) : m_allowed(allowed) {}
    boost::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override
    {
        if (m_allowed-- <= 0)
            return {};
        return Posix::ThreadFactory::createThread(entry, argument);
    }

private:
    int m_allowed;
};

void prepare(LegacyTestContext& context, Http::LegacyStageFunction stage, int threads,
             boost::shared_ptr<IThreadFactory> factory = boost::make_shared<Posix::ThreadFactory>())
{
    context.threadFactory = std::move(factory);
    context.lock = context.threadFactory->createLock();
    context.finished = context.threadFactory->createSemaphore(0);
    context.threadCount = threads;
    context.durationSeconds = 2;
    context.stageType = Config::StageType::Download;
    context.failure = boost::make_shared<LegacyFailure>();
    const auto shared = boost::make_shared<Http::LegacyHttpTestStage>(stage, nullptr);
    for (int i = 0; i < threads; ++i) {
        auto worker = boost::make_shared<LegacyWorkerContext>();
        worker->index = i;
        worker->stage = shared;
        worker->lock = context.lock;
        worker->finished = context.finished;
        worker->failure = context.failure;
        context.workers.push_back(worker);
    }
}

void installLogger()
{
    CLI::installCLILogger(boost::make_shared<Posix::SystemClock>(), boost::make_shared<Posix::ThreadFactory>());
    setGlobalLogger(CLI::currentCLILogger());
}

TEST(LegacyDirection, SamplerRecordsEveryWorkerAndReportsProgress)
{
    LegacyTestContext context;
    prepare(context, &steadyStage, 3);
    auto writer = boost::make_shared<RecordingWriter>();
    context.writer = writer;
    const LegacyDirectionFigures figures = runLegacyDirection(context, true);

    EXPECT_EQ(figures.bytes, 36000000);
    EXPECT_EQ(figures.lastMillis, 1200);
    EXPECT_EQ(figures.average, 30000000);
    // Three workers of 10,000,000 bytes/s, sampled every 500 ms.
    EXPECT_NEAR(static_cast<double>(figures.speed), 30e6, 30e6 * 0.01);

    const std::vector<Reading> progress = writer->readings();
    ASSERT_GE(progress.size(), 3u) << "one reading per pass: at the start, every 500 ms and at the end";
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].bytes, progress[i - 1].bytes);
    for (const Reading& reading : progress) {
        EXPECT_EQ(reading.stageType, static_cast<uint32_t>(Config::StageType::Download));
        EXPECT_LT(reading.progress, 1.0);
        EXPECT_EQ(reading.connectionCount, 3u);
    }
    EXPECT_EQ(progress.back().bytes, 36000000) << "the last pass follows the workers' end";
    // The direction's own time: at least the workers', give or take what
    // starting and ending threads took.
    EXPECT_GE(progress.back().elapsed, 1200000);
    EXPECT_LT(progress.back().elapsed, 2000000);
    EXPECT_GE(progress.back().progress, 0.6);
}

// The workers end while a pass of the sampler is under way: a pass that
// begins afterwards still takes their final counts.
TEST(LegacyDirection, FinalCountsAreTakenAfterTheWorkersEnd)
{
    LegacyTestContext context;
    prepare(context, &lateStage, 1);
    context.writer = boost::make_shared<StallingWriter>(context);
    const LegacyDirectionFigures figures = runLegacyDirection(context, true);
    EXPECT_EQ(figures.bytes, 5000);
    EXPECT_EQ(figures.lastMillis, 50);
}

// The bytes came in the first 5 ms and then the server stalled until the
// stage's end: the figure is the bytes over the whole second, not over the
// burst.
TEST(LegacyDirection, StalledWorkerIsMeasuredOverItsWholeStage)
{
    LegacyTestContext context;
    prepare(context, &stalledStage, 1);
    auto writer = boost::make_shared<RecordingWriter>();
    g_writer = writer.get();
    context.writer = writer;
    const LegacyDirectionFigures figures = runLegacyDirection(context, true);
    g_writer = nullptr;
    EXPECT_EQ(figures.bytes, 1000000);
    EXPECT_EQ(figures.lastMillis, 1000);
    EXPECT_EQ(figures.speed, 1000000);
}

// Bytes that all arrive within the first millisecond are a measurement.
TEST(LegacyDirection, BytesOfTheFirstMillisecondAreMeasured)
{
    LegacyTestContext context;
    prepare(context, &instantStage, 2);
    const LegacyDirectionFigures figures = runLegacyDirection(context, true);
    ASSERT_TRUE(figures.hasData());
    EXPECT_EQ(figures.bytes, 2000000);
    EXPECT_EQ(figures.speed, 2000000000) << "at most a millisecond";
}

TEST(LegacyDirection, StageWithoutBytesLeavesNoData)
{
    LegacyTestContext context;
    prepare(context, &silentStage, 2);
    EXPECT_FALSE(runLegacyDirection(context, true).hasData());
    // The same context runs the next direction.
    for (const auto& worker : context.workers)
        worker->stage = boost::make_shared<Http::LegacyHttpTestStage>(&steadyStage, nullptr);
    EXPECT_EQ(runLegacyDirection(context, false).bytes, 24000000);
}

TEST(LegacyDirection, WorkerErrorEndsTheRunWithOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            installLogger();
            LegacyTestContext context;
            prepare(context, &failingStage, 2);
            runLegacyDirection(context, true);
        },
        testing::ExitedWithCode(1), "\\[error\\] Error during the test: a worker met error 7\n");
}

// A worker's failure ends the run only once every worker has stopped, so
// the process never exits under another worker's request; the others stop
// as soon as they see it, long before they would on their own (20 s; the
// bound leaves room for a death test's new process on a loaded machine).
TEST(LegacyDirection, WorkerFailureEndsTheRunWithTwoOnceAllHaveStopped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            installLogger();
            LegacyTestContext context;
            prepare(context, &refusedStage, 3);
            runLegacyDirection(context, true);
            std::fputs("the direction returned\n", stderr);
        },
        testing::ExitedWithCode(2),
        "^\\[[-0-9 :.]+\\] \\[error\\] HTTPUpload - Cannot retrieve upload document \\(HTTP_UPLOAD_ERROR\\)\n$");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(LegacyDirection, ThreadThatCannotStartEndsTheRunWithThree)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No worker thread; then the two workers but no sampler.
    for (const int allowed : {0, 2}) {
        SCOPED_TRACE(allowed);
        EXPECT_EXIT(
            {
                installLogger();
                LegacyTestContext context;
                prepare(context, &steadyStage, 2, boost::make_shared<RationedThreads>(allowed));
                runLegacyDirection(context, true);
            },
            testing::ExitedWithCode(3), "\\[error\\] Could not start a thread of the HTTP test\n");
    }
}

TEST(LegacyFlows, ServerNameThatDoesNotResolveEndsTheRunWithTwo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int (*flow)(EngineConfiguration&, const boost::shared_ptr<Http::IFactory>&, TestResult*,
                    const boost::shared_ptr<IEventListener>&);
        const char* message;
    } cases[] = {{&CreateHTTPLatencyTestFlow, "\\[error\\] HTTP Latency resolve fail: \n"},
                 {&CreateHTTPThreadsFlow, "\\[error\\] DNS resolve fail: \n"}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                installLogger();
                EngineConfiguration engine(nullptr, "");
                ServerSelectionResult selection;
                selection.closestServers.push_back(ServerEntry(5, "no url at all", "127.0.0.1", 8080));
                engine.setServerSelectionResult(selection);
                c.flow(engine, nullptr, nullptr, nullptr);
            },
            testing::ExitedWithCode(2), c.message);
    }
}

// The count is the loaded threadCount bounded to 1..10; whenever it is not
// what the document wrote (cut, or outside the setting's 8-bit range, which
// loads as the default), a warning names both.
TEST(LegacyThreadCount, IsBoundedToOneToTenWithAWarningWhenNotAsWritten)
{
    const struct {
        std::string written;
        int used;
        bool warned;
    } cases[] = {{"-3", 1, true},  {"-1", 1, true},   {"0", 1, true},       {"1", 1, false},
                 {"2", 2, false},  {"10", 10, false}, {"11", 10, true},     {"255", 10, true},
                 {"256", 1, true}, {"1000", 1, true}, {"\"four\"", 1, false}, {"\"3\"", 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EngineConfiguration engine(nullptr, "");
        ASSERT_TRUE(parseEngineConfig(
            engine, R"({"suite":{"global":{"engine":{"threadCount":)" + c.written + R"(}}},"servers":[]})"));
        KestrunTest::LogCapture log;
        EXPECT_EQ(legacyThreadCount(engine.suite().engineSettings()), c.used);
        const std::string warning = "threadCount " + (c.written[0] == '"' ? c.written.substr(1, c.written.size() - 2)
                                                                          : c.written) +
                                    " is out of range for the HTTP test; using " + std::to_string(c.used);
        EXPECT_EQ(log->count(LogWarning, warning), c.warned ? 1u : 0u) << warning;
        EXPECT_EQ(log->lines().size(), c.warned ? 1u : 0u);
    }
}

} // namespace
