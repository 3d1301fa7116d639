// Download and upload throughput of the transfer stages against a running
// kestrun-testserver on loopback (port in KESTRUN_TEST_PORT; see
// transfer_throughput.sh). Each run is one stage of a few seconds over 1 or
// 8 connections; the counter is the stage's own measured speed.
#include <benchmark/benchmark.h>

#include "suite/ProgressListener.h"
#include "suite/SocketFactory.h"
#include "suite/StableStop.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/ThroughputCalculator.h"
#include "suite/config/ConnectionScope.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stages/StageDownloadTCP.h"
#include "suite/stages/StageUploadTCP.h"

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Stage length in seconds, given both to the stage configuration and to the calculator.
constexpr uint16_t kSeconds = 4;

void transfer(benchmark::State& state, int32_t type)
{
    // atoi yields 0 for text that is no number, which becomes port 0 after the cast.
    const char* port = std::getenv("KESTRUN_TEST_PORT");
    if (!port) {
        state.SkipWithError("KESTRUN_TEST_PORT is not set: run bench/transfer_throughput.sh");
        return;
    }
    // The registered arguments are 1 and 8 connections.
    const uint8_t connections = uint8_t(state.range(0));
    double bitsPerSecond = 0;
    // Registration runs a single iteration, so bitsPerSecond ends with that one stage's figure.
    for (auto _ : state) {
        Avemo::Config::Suite config;
        config.setTestServer(Avemo::ServerEntry(1, "", "127.0.0.1", uint16_t(std::atoi(port))));
        auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
        auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
        auto suite =
            Avemo::Suite::create(config, boost::make_shared<Avemo::SocketFactory>(), clock, threads, nullptr);
        auto listener = boost::make_shared<Avemo::IProgressListenerBase>();
        suite->setProgressListener(listener);

        Avemo::Config::Stage stage(type, 3, kSeconds, 0, 0, connections, 0, 0, false, 100,
                                   Avemo::Config::Stage::UnsetBufferSize, Avemo::Config::Stage::UnsetBufferSize,
                                   Avemo::Config::defaultConnectionStrategies());
        stage.packetSizeBytes = 32000000;
        stage.minTestDurationSeconds = 0;
        stage.enableKmod = false;
        // A single calculator is shared by every connection's stage, so its reading covers all of
        // them together.
        auto calculator = boost::make_shared<Avemo::ThroughputCalculator>(
            *threads, clock, boost::make_shared<Avemo::StableStop>(false, 0, 0, 0, 0), 0, kSeconds, 0, connections,
            uint32_t(type), false, 100, 1);
        // One resolver from the initial scope serves every connection.
        const auto resolver = suite->createConnectionStrategy(stage, Avemo::ConnectionScope::initial).first;

        // Each connection is its own stage object; all share the suite, the stage configuration,
        // the calculator, the resolver and the listener.
        std::vector<boost::shared_ptr<Avemo::Stage>> stages;
        for (int i = 0; i < connections; ++i) {
            if (type == Avemo::Config::StageType::Download)
                stages.push_back(boost::make_shared<Avemo::StageDownloadTCP>(suite, stage, calculator, nullptr,
                                                                             resolver, listener));
            else
                stages.push_back(boost::make_shared<Avemo::StageUploadTCP>(suite, stage, calculator, nullptr,
                                                                           resolver, listener));
        }
        // One thread per stage; run returns when that stage ends, so joining every worker waits
        // for the last one.
        std::vector<std::thread> workers;
        for (const auto& s : stages)
            workers.emplace_back([s] { s->run(); });
        for (auto& worker : workers)
            worker.join();
        // Stages are closed only after every worker has joined, so no run is still using its
        // connection.
        for (const auto& s : stages)
            s->close();
        // averageSpeed is scaled by 8 from bytes to bits per second.
        bitsPerSecond = double(calculator->reading().averageSpeed) * 8;
    }
    // For example, 5e9 bits per second shows as 5 Gbit/s.
    state.counters["Gbit/s"] = bitsPerSecond / 1e9;
}

void download(benchmark::State& state) { transfer(state, Avemo::Config::StageType::Download); }
void upload(benchmark::State& state) { transfer(state, Avemo::Config::StageType::Upload); }

} // namespace

// Each run is one stage timed by wall clock and reported in seconds, once for 1 and once for 8
// connections.
BENCHMARK(download)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(upload)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
