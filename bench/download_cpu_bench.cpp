// The client's CPU seconds per GB received in the download stage, against a
// running kestrun-testserver on loopback (port in KESTRUN_TEST_PORT; see
// download_cpu.sh), beside a raw loop on the same server and machine: one
// connection per thread, greeted in plain text, two "DOWNLOAD" requests in
// flight, recv(MSG_TRUNC) of 32 KiB and nothing else.
//
// The stage's connections and as many raw ones run at the same time, so
// that both meet the same load from the rest of the machine; each thread
// takes its own CPU time (getrusage of the thread: user and system, which
// holds the kernel's receive work done on its behalf), not wall time. Bytes
// are what the kernel received on each connection (TCP_INFO), not what
// either loop counted. Arguments: command mode (0 plain, 1 letter rotation,
// 2 AES), connections of each kind.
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
#include <cstdlib>
#include <linux/tcp.h>
#include <netinet/in.h>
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

// User and system CPU seconds.
struct Cpu {
    double user = 0;
    double system = 0;
};

// The calling thread's CPU time so far.
Cpu threadCpu()
{
    rusage use{};
    ::getrusage(RUSAGE_THREAD, &use);
    return {double(use.ru_utime.tv_sec) + double(use.ru_utime.tv_usec) / 1e6,
            double(use.ru_stime.tv_sec) + double(use.ru_stime.tv_usec) / 1e6};
}

// The CPU time the calling thread spends in the work.
template <typename Work>
Cpu threadCpuOf(Work work)
{
    const Cpu start = threadCpu();
    work();
    const Cpu end = threadCpu();
    return {end.user - start.user, end.system - start.system};
}

int64_t kernelReceived(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return int64_t(info.tcpi_bytes_received);
}

// What one kind of loop cost and received, over all its connections.
struct Side {
    std::vector<Cpu> cpu; // one per thread
    int64_t bytes = 0;

    double gigabytes() const { return double(bytes) / 1e9; }
    double seconds(bool userOnly = false) const
    {
        double sum = 0;
        for (const Cpu& c : cpu)
            sum += c.user + (userOnly ? 0 : c.system);
        return sum;
    }
};

bool sendLine(int fd, const std::string& line)
{
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size());
}

// A greeted connection for the raw loop, or -1.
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

// Keeps two requests in flight and reads with MSG_TRUNC until told to stop.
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

std::vector<boost::shared_ptr<Avemo::StageDownloadTCP>> downloadStage(uint16_t port, int connections, Mode mode)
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
    return stages;
}

// The stage runs to its end; the raw loops run as long.
void runBoth(uint16_t port, int connections, Mode mode, Side& raw, Side& stage)
{
    const auto stages = downloadStage(port, connections, mode);
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(rawConnection(port));
    raw.cpu.assign(fds.size(), Cpu());
    stage.cpu.assign(stages.size(), Cpu());

    std::atomic<bool> stop{false};
    std::vector<std::thread> rawThreads, stageThreads;
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i] >= 0)
            rawThreads.emplace_back([&, i] { raw.cpu[i] = threadCpuOf([&] { rawLoop(fds[i], stop); }); });
    for (size_t i = 0; i < stages.size(); ++i)
        stageThreads.emplace_back([&, i] { stage.cpu[i] = threadCpuOf([&] { stages[i]->run(); }); });
    for (auto& thread : stageThreads)
        thread.join();
    stop = true;
    for (auto& thread : rawThreads)
        thread.join();

    for (int fd : fds)
        if (fd >= 0) {
            raw.bytes += kernelReceived(fd);
            ::close(fd);
        }
    for (const auto& s : stages) {
        if (const auto socket = s->socket())
            stage.bytes += kernelReceived(socket->descriptor());
        s->close();
    }
}

void downloadCpu(benchmark::State& state)
{
    const char* port = std::getenv("KESTRUN_TEST_PORT");
    if (!port) {
        state.SkipWithError("KESTRUN_TEST_PORT is not set: run bench/download_cpu.sh");
        return;
    }
    Side raw, stage;
    for (auto _ : state)
        runBoth(uint16_t(std::atoi(port)), int(state.range(1)), Mode(state.range(0)), raw, stage);
    if (raw.bytes <= 0 || stage.bytes <= 0) {
        state.SkipWithError("no bytes arrived: is the test server running?");
        return;
    }
    const double rawPerGB = raw.seconds() / raw.gigabytes();
    const double stagePerGB = stage.seconds() / stage.gigabytes();
    state.counters["raw_cpu_s_per_GB"] = rawPerGB;
    state.counters["raw_user_s_per_GB"] = raw.seconds(true) / raw.gigabytes();
    state.counters["stage_cpu_s_per_GB"] = stagePerGB;
    state.counters["stage_user_s_per_GB"] = stage.seconds(true) / stage.gigabytes();
    state.counters["ratio"] = stagePerGB / rawPerGB;
    state.counters["raw_Gbit/s"] = raw.gigabytes() * 8 / kSeconds;
    state.counters["stage_Gbit/s"] = stage.gigabytes() * 8 / kSeconds;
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
