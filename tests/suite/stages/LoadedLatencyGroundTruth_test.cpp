// Loaded latency against a ground truth the project did not write: on a
// link the kernel shapes (tbf, 100 Mbit/s, a 50 ms queue, Reno so that the
// transfers fill it), iputils ping runs beside a four-connection download
// and then upload. Over the same window, the medians of the stage's
// latencies and of ping's must agree, and both must sit well above the
// idle link's round trip.
#include "suite/stages/TransferHarness.h"

#include "common/ChildProcess.h"
#include "common/Percentiles.h"
#include "common/ShapedLink.h"
#include "common/Tries.h"

#include "suite/config/Stage.h"
#include "suite/stats/SuiteStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using TestSupport::ShapedLink;
using TestSupport::median;
using Avemo::EngineStats::LoadedLatency::MeasurementType;

constexpr int TransferSeconds = 6;
constexpr int Connections = 4;
// The queue takes a moment to fill at the start of each transfer.
constexpr int64_t RampMillis = 1500;
// What a loaded machine may add to the stage's median beyond ping's, on
// one try at least.
constexpr double WakeUpRoomMillis = 5.0;

struct Sample {
    int64_t sentMillis; // wall clock
    double latencyMillis;
};

// The replies of `ping -D -n`, each dated by its request.
std::vector<Sample> pingSamples(const std::vector<std::string>& lines)
{
    static const std::regex reply(R"(^\[(\d+)\.(\d+)\] .* time=([0-9.]+) ms)");
    std::vector<Sample> samples;
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_search(line, m, reply))
            continue;
        const double arrived = std::stod(m[1].str() + "." + m[2].str()) * 1000.0;
        const double rtt = std::stod(m[3]);
        samples.push_back({static_cast<int64_t>(arrived - rtt), rtt});
    }
    return samples;
}

std::vector<double> within(const std::vector<Sample>& samples, int64_t from, int64_t to)
{
    std::vector<double> inside;
    for (const Sample& s : samples)
        if (s.sentMillis >= from && s.sentMillis <= to)
            inside.push_back(s.latencyMillis);
    return inside;
}

std::vector<std::string> allLines(TestSupport::ChildProcess& process)
{
    std::vector<std::string> lines;
    for (std::string line; process.waitForLine("", line, 5000);)
        lines.push_back(line);
    return lines;
}

// The medians of the stage's measurements and of ping's over the loaded
// window of one transfer.
struct Medians {
    const char* name;
    double ours;
    double ping;
};

// A download and then an upload beside ping on the shaped link, from the
// client's namespace; nothing when the run or its measurements fell short.
std::vector<Medians> loadedBesidePing(ShapedLink& link, int port, const std::string& server)
{
    Avemo::Config::Suite config;
    Avemo::LoadedLatencySettings loaded;
    loaded.enableTcp = true;
    config.setLoadedLatencySettings(loaded);
    for (int32_t type : {Avemo::Config::StageType::Download, Avemo::Config::StageType::Upload})
        config.addStage(TransferTest::Harness::stage(type, TransferSeconds, Connections));
    TransferTest::Harness harness(port, config, server);

    TestSupport::ChildProcess pinger(link.in(ShapedLink::Client, {"ping", "-D", "-n", "-i", "0.2", server}));
    // The engine's threads are born in the namespace of the thread that
    // starts each stage.
    bool entered = false;
    std::thread engine([&] {
        entered = link.enter(ShapedLink::Client);
        if (!entered)
            return;
        for (size_t stage = 1; stage <= 2; ++stage) {
            harness.suite()->startNextStage();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (harness.listener()->completions().size() < stage && harness.listener()->errors().empty() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    engine.join();
    kill(pinger.pid(), SIGINT); // ping ends with its summary
    const std::vector<Sample> pings = pingSamples(allLines(pinger));
    pinger.stop();

    EXPECT_TRUE(entered) << "cannot enter the client's namespace";
    const auto errors = harness.listener()->errors();
    EXPECT_TRUE(errors.empty()) << errors.front().message();
    EXPECT_EQ(harness.listener()->completions().size(), 2u);
    if (!entered || !errors.empty() || harness.listener()->completions().size() != 2)
        return {};

    std::vector<Medians> medians;
    const auto& stats = harness.suite()->suiteStats();
    for (const int32_t type : {MeasurementType::TcpDownload, MeasurementType::TcpUpload}) {
        const char* name = type == MeasurementType::TcpDownload ? "download" : "upload";
        std::vector<Sample> measured;
        for (const auto& m : stats->loadedLatency(type))
            measured.push_back({m.sendTime(), m.latency()});
        EXPECT_GE(measured.size(), 40u) << name;
        if (measured.size() < 40)
            return {};
        const int64_t from = measured.front().sentMillis + RampMillis;
        const int64_t to = measured.back().sentMillis;
        const std::vector<double> ours = within(measured, from, to);
        const std::vector<double> theirs = within(pings, from, to);
        EXPECT_GE(ours.size(), 40u) << name;
        EXPECT_GE(theirs.size(), 10u) << name;
        if (ours.size() < 40 || theirs.size() < 10)
            return {};
        medians.push_back({name, median(ours), median(theirs)});
        std::printf("%s: loaded latency median %.2f ms (%zu), ping median %.2f ms (%zu)\n", name,
                    medians.back().ours, ours.size(), medians.back().ping, theirs.size());
    }
    return medians;
}

TEST(LoadedLatencyGroundTruth, AgreesWithPingOnAShapedLink)
{
    ShapedLink::Shape shape;
    shape.congestionControl = "reno";
    ShapedLink link(shape);
    if (!link.ready())
        GTEST_SKIP() << "no shaped link here: " << link.why();
    const std::string server = ShapedLink::address(ShapedLink::Server);

    TestSupport::ChildProcess testServer(link.in(
        ShapedLink::Server, {std::string(KESTRUN_BIN_DIR) + "/kestrun-testserver", "--host", server, "--port", "0",
                             "--quiet"}));
    std::string listening;
    ASSERT_TRUE(testServer.waitForLine("listening on", listening, 30000));
    const int port = TestSupport::portFromListeningLine(listening);
    ASSERT_GT(port, 0) << listening;

    const TestSupport::RunResult idleRun =
        TestSupport::runProgram(link.in(ShapedLink::Client, {"ping", "-D", "-n", "-c", "10", "-i", "0.2", server}));
    std::vector<std::string> idleLines;
    for (size_t at = 0, nl; (nl = idleRun.out.find('\n', at)) != std::string::npos; at = nl + 1)
        idleLines.push_back(idleRun.out.substr(at, nl - at));
    std::vector<double> idleTimes;
    for (const Sample& s : pingSamples(idleLines))
        idleTimes.push_back(s.latencyMillis);
    ASSERT_GE(idleTimes.size(), 8u) << idleRun.out << idleRun.err;
    const double idle = median(idleTimes);
    std::printf("idle round trip %.3f ms\n", idle);

    // Ping's echo is answered by the kernel and dated by the kernel's
    // receive stamp; each of the stage's replies also waits for the test
    // server's thread and the stage's reader thread to run. Far lower than
    // ping's the stage's median cannot be, but a machine busy several times
    // over can hold those threads back for a while (28 ms above ping seen
    // under AddressSanitizer, 26 ms with every core busy twice over), and
    // the queue's own fill then moves from try to try: each direction must
    // agree on one of three tries.
    std::set<std::string> agreed;
    const std::string missed = TestSupport::missedOnEveryTry(3, [&] {
        const std::vector<Medians> medians = loadedBesidePing(link, port, server);
        if (medians.empty())
            return std::string("no measurement");
        std::string off;
        for (const Medians& m : medians) {
            const double tolerance = std::max(3.0, 0.1 * m.ping);
            EXPECT_GE(m.ours, m.ping - tolerance) << m.name;
            EXPECT_GE(m.ours, idle + 5.0) << m.name;
            EXPECT_GE(m.ping, idle + 5.0) << m.name;
            if (m.ours <= m.ping + tolerance + WakeUpRoomMillis)
                agreed.insert(m.name);
            else
                off += std::string(m.name) + " " + std::to_string(m.ours) + " against " + std::to_string(m.ping) +
                       " ms ";
        }
        return agreed.size() == medians.size() ? std::string() : off;
    });
    EXPECT_EQ(missed, "") << "the medians must agree within 10 % (at least 3 ms), the stage's up to "
                          << WakeUpRoomMillis << " ms more";
}

} // namespace
