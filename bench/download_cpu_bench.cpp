// The client's CPU seconds per GB received in the download stage, against a
// running kestrun-testserver on loopback (port in KESTRUN_TEST_PORT; see
// download_cpu.sh), beside a raw loop on the same server and machine: one
// connection per thread, greeted in plain text, two "DOWNLOAD" requests in
// flight, recv(MSG_TRUNC) of 32 KiB and nothing else.
//
// Each iteration runs the raw loop and then the stage for the same time, so
// every ratio compares two runs made seconds apart. CPU is the process's
// user plus system time (getrusage), not wall time, so other work on the
// machine slows both runs without changing what they cost; bytes are what
// the kernel received on the connections (TCP_INFO), not what either loop
// counted. Arguments: command mode (0 plain, 1 letter rotation, 2 AES),
// connections.
#include "suite/AESEncryptor.h"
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

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kSeconds = 4;
constexpr int64_t kRequestSize = 32000000; // the engine's default packet size
constexpr size_t kRawReadSize = 32 * 1024;
enum Mode { Plain = 0, Rotation = 1, Aes = 2 };

// User and system CPU seconds of the process so far.
struct Cpu {
    double user = 0;
    double system = 0;
};

Cpu cpuSeconds()
{
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return {double(use.ru_utime.tv_sec) + double(use.ru_utime.tv_usec) / 1e6,
            double(use.ru_stime.tv_sec) + double(use.ru_stime.tv_usec) / 1e6};
}

int64_t kernelReceived(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return int64_t(info.tcpi_bytes_received);
}

struct Phase {
    Cpu cpu;
    int64_t bytes = 0;
    double seconds = 0;
};

// The CPU and wall time that the work takes.
template <typename Work>
Phase timed(Work work)
{
    const auto wallStart = std::chrono::steady_clock::now();
    const Cpu cpuStart = cpuSeconds();
    work();
    const Cpu cpuEnd = cpuSeconds();
    Phase phase;
    phase.cpu = {cpuEnd.user - cpuStart.user, cpuEnd.system - cpuStart.system};
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return phase;
}

bool sendLine(int fd, const std::string& line)
{
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
}

// One connection of the raw loop: greets, keeps two requests in flight and
// reads with MSG_TRUNC until told to stop. Returns the descriptor, or -1.
int rawConnection(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !sendLine(fd, "HI\n")) {
        ::close(fd);
        return -1;
    }
    for (char c = 0; c != '\n';)
        if (::recv(fd, &c, 1, 0) != 1) {
            ::close(fd);
            return -1;
        }
    return fd;
}

void rawLoop(int fd, const std::atomic<bool>& stop)
{
    const std::string line = "DOWNLOAD " + std::to_string(kRequestSize) + "\n";
    if (!sendLine(fd, line) || !sendLine(fd, line))
        return;
    std::vector<char> buffer(kRawReadSize);
    int64_t received = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n <= 0)
            return;
        received += n;
        if (received >= kRequestSize) {
            received = 0;
            if (!sendLine(fd, line))
                return;
        }
    }
}

Phase runRaw(uint16_t port, int connections)
{
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(rawConnection(port));
    std::atomic<bool> stop{false};
    Phase phase = timed([&] {
        std::vector<std::thread> workers;
        for (int fd : fds)
            if (fd >= 0)
                workers.emplace_back([fd, &stop] { rawLoop(fd, stop); });
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        stop = true;
        for (auto& worker : workers)
            worker.join();
    });
    for (int fd : fds)
        if (fd >= 0) {
            phase.bytes += kernelReceived(fd);
            ::close(fd);
        }
    return phase;
}

Phase runStage(uint16_t port, int connections, Mode mode)
{
    Avemo::Config::Suite config;
    config.setTestServer(Avemo::ServerEntry(1, "", "127.0.0.1", port));
    config.setCommandRotationEnabled(mode == Rotation);
    auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
    auto suite = Avemo::Suite::create(config, boost::make_shared<Avemo::SocketFactory>(), clock, threads, nullptr);
    if (mode == Aes)
        suite->enableCommandEncryption(boost::make_shared<Avemo::AESEncryptor>());
    auto listener = boost::make_shared<Avemo::IProgressListenerBase>();
    suite->setProgressListener(listener);

    const int32_t type = Avemo::Config::StageType::Download;
    Avemo::Config::Stage stage(type, 3, kSeconds, 0, 0, uint8_t(connections), 0, 0, false, 100,
                               Avemo::Config::Stage::UnsetBufferSize, Avemo::Config::Stage::UnsetBufferSize,
                               Avemo::Config::defaultConnectionStrategies());
    stage.packetSizeBytes = uint32_t(kRequestSize);
    stage.minTestDurationSeconds = 0;
    stage.enableKmod = false;
    auto calculator = boost::make_shared<Avemo::ThroughputCalculator>(
        *threads, clock, boost::make_shared<Avemo::StableStop>(false, 0, 0, 0, 0), 0, kSeconds, 0,
        uint8_t(connections), uint32_t(type), false, 100, 1);
    const auto resolver = suite->createConnectionStrategy(stage, Avemo::ConnectionScope::initial).first;
    std::vector<boost::shared_ptr<Avemo::StageDownloadTCP>> stages;
    for (int i = 0; i < connections; ++i)
        stages.push_back(
            boost::make_shared<Avemo::StageDownloadTCP>(suite, stage, calculator, nullptr, resolver, listener));

    Phase phase = timed([&] {
        std::vector<std::thread> workers;
        for (const auto& s : stages)
            workers.emplace_back([s] { s->run(); });
        for (auto& worker : workers)
            worker.join();
    });
    for (const auto& s : stages) {
        if (const auto socket = s->socket())
            phase.bytes += kernelReceived(socket->descriptor());
        s->close();
    }
    return phase;
}

void downloadCpu(benchmark::State& state)
{
    const char* port = std::getenv("KESTRUN_TEST_PORT");
    if (!port) {
        state.SkipWithError("KESTRUN_TEST_PORT is not set: run bench/download_cpu.sh");
        return;
    }
    const Mode mode = Mode(state.range(0));
    const int connections = int(state.range(1));
    Phase raw, stage;
    for (auto _ : state) {
        raw = runRaw(uint16_t(std::atoi(port)), connections);
        stage = runStage(uint16_t(std::atoi(port)), connections, mode);
    }
    if (raw.bytes <= 0 || stage.bytes <= 0) {
        state.SkipWithError("no bytes arrived: is the test server running?");
        return;
    }
    const double rawGB = double(raw.bytes) / 1e9;
    const double stageGB = double(stage.bytes) / 1e9;
    const double rawPerGB = (raw.cpu.user + raw.cpu.system) / rawGB;
    const double stagePerGB = (stage.cpu.user + stage.cpu.system) / stageGB;
    state.counters["raw_cpu_s_per_GB"] = rawPerGB;
    state.counters["raw_user_s_per_GB"] = raw.cpu.user / rawGB;
    state.counters["stage_cpu_s_per_GB"] = stagePerGB;
    state.counters["stage_user_s_per_GB"] = stage.cpu.user / stageGB;
    state.counters["ratio"] = stagePerGB / rawPerGB;
    state.counters["raw_Gbit/s"] = double(raw.bytes) * 8 / 1e9 / raw.seconds;
    state.counters["stage_Gbit/s"] = double(stage.bytes) * 8 / 1e9 / stage.seconds;
}

} // namespace

BENCHMARK(downloadCpu)
    ->ArgNames({"mode", "conns"})
    ->Args({Plain, 1})
    ->Args({Rotation, 1})
    ->Args({Aes, 1})
    ->Args({Aes, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_MAIN();
