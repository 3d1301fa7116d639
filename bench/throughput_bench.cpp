// The per-read path of a transfer: every read of every connection checks
// whether the stage is finished and whether a progress report is due, and
// hands its bytes to the stage's throughput calculator. At 40 Gbit/s with
// 32 KiB reads that is about 150,000 calls a second over all connections;
// these figures show how far below that the path's cost lies.
#include "suite/ThroughputCalculator.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

namespace {

constexpr int64_t ReadSize = 32 * 1024;
constexpr int64_t ReportIntervalMicros = 16666; // 60 reports a second

Avemo::Posix::ThreadFactory g_threads;
boost::shared_ptr<Avemo::SuiteClock> g_clock;
boost::shared_ptr<Avemo::ThroughputCalculator> g_calculator;

void setUp()
{
    g_clock = boost::make_shared<Avemo::SuiteClock>(Avemo::SuiteClock::Monotonic,
                                                    boost::make_shared<Avemo::Posix::SystemClock>());
    // An hour-long stage with no byte target: it never finishes while measured.
    auto stableStop = boost::make_shared<Avemo::StableStop>(true, 12, 26, 9, 420);
    g_calculator = boost::make_shared<Avemo::ThroughputCalculator>(g_threads, g_clock, stableStop, 0, 3600, 5, 8, 3,
                                                                   false, 100, 1);
    g_calculator->setSampleRate(20);
}

// Worst case: every read reports to the calculator.
void BM_AddBytesEveryRead(benchmark::State& state)
{
    if (state.thread_index() == 0)
        setUp();
    for (auto _ : state) {
        if (g_calculator->isFinished())
            state.SkipWithError("finished");
        auto result = g_calculator->addBytes(ReadSize);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * ReadSize);
}
BENCHMARK(BM_AddBytesEveryRead)->Threads(1)->Threads(8)->UseRealTime();

// What a connection does per read: the finished check, the clock, and a
// report to the calculator once per report interval, with the time its
// bytes began to move.
void BM_ProgressStepPerRead(benchmark::State& state)
{
    if (state.thread_index() == 0)
        setUp();
    int64_t intervalBytes = 0;
    int64_t lastReport = 0;
    for (auto _ : state) {
        if (g_calculator->isFinished())
            state.SkipWithError("finished");
        intervalBytes += ReadSize;
        const int64_t now = g_clock->now();
        if (now != lastReport && now - lastReport >= ReportIntervalMicros) {
            auto result = g_calculator->addBytes(intervalBytes, lastReport);
            benchmark::DoNotOptimize(result);
            intervalBytes = 0;
            lastReport = now;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * ReadSize);
}
BENCHMARK(BM_ProgressStepPerRead)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
