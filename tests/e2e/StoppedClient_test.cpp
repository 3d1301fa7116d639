// Ctrl-Z, then fg: the real kestrun is stopped (SIGSTOP) for a second in the
// middle of its download while its workers wait on their sockets, then
// continued. Its transfers must go on over the same connections: a read
// that the stop interrupted is no failure. And its figures must stay within
// what the link carried: while it is stopped the kernel goes on receiving
// (and sending what was queued), and what waited there must not be counted
// as a burst at the continue.
#include "common/Tries.h"
#include "e2e/ShapedWorld.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace E2e;

// The process named command among root and its descendants, or -1.
pid_t findDescendant(pid_t root, const std::string& command)
{
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> commands;
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
        commands[pid] = text.substr(open + 1, close - open - 1);
    }
    closedir(proc);
    for (const auto& [pid, name] : commands) {
        if (name != command)
            continue;
        for (pid_t up = pid; up > 1; up = parents.count(up) ? parents[up] : 0)
            if (up == root)
                return pid;
    }
    return -1;
}

TEST_F(NamespacedRun, StoppedAndContinuedMidDownloadKeepsItsConnections)
{
    // Two connections paced to 40 Mbit/s each: the workers spend their time
    // waiting in their reads, where the stop finds them.
    const Scenario s{"", 200, document(serverList(1)), "", {"--rate-mbit 40"}, {"-s", "11", "-f", "jsonl", "-v"},
                     Ca::Trusted, 0, {}, {}};
    Outcome o;
    TestSupport::ChildProcess run(prepareScenario(s, o), true);
    std::string line;
    ASSERT_TRUE(run.waitForLine(R"({"type":"download")", line, 60000)) << run.output();
    const pid_t kestrun = findDescendant(run.pid(), "kestrun");
    ASSERT_GT(kestrun, 0);
    ASSERT_EQ(kill(kestrun, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(kill(kestrun, SIGCONT), 0);

    ASSERT_TRUE(run.readToEnd(60000)) << run.output();
    const int status = run.wait(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output();

    // Both figures.
    const std::string result = run.output().substr(run.output().find(R"({"type":"result")"));
    const boost::json::object r = boost::json::parse(result.substr(0, result.find('\n'))).as_object();
    EXPECT_GT(r.at("download").at("bandwidth").to_number<double>(), 0.0);
    EXPECT_GT(r.at("upload").at("bandwidth").to_number<double>(), 0.0);

    // No read reported a failure (a lost connection is replaced quietly, so
    // the log and the server are where a fault shows) ...
    EXPECT_EQ(run.output().find("Interrupted system call"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("Receive error"), std::string::npos) << run.output();
    // ... and the server saw the download's two connections and no third.
    int downloadConnections = 0;
    for (const auto& connection : o.connections(8081))
        downloadConnections += connection.at("commands").as_object().contains("DOWNLOAD");
    EXPECT_EQ(downloadConnections, 2);
}

// The stage's progress of a JSON lines progress event of that stage, or -1.
double progressOf(const std::string& line, const std::string& stage)
{
    boost::system::error_code error;
    const boost::json::value event = boost::json::parse(line, error);
    if (error || !event.is_object())
        return -1;
    const boost::json::value* figures = event.as_object().if_contains(stage);
    const boost::json::value* progress = figures && figures->is_object() ? figures->as_object().if_contains("progress")
                                                                         : nullptr;
    return progress && progress->is_number() ? progress->to_number<double>() : -1;
}

struct Stop {
    const char* stage; // the stage during which kestrun is stopped
    double at;         // at about this progress of it
    int millis;        // for this long
    // 0: the figure must be within the bounds on one of three runs (a busy
    // machine moves a run a few per cent either way); n: over n runs, for a
    // fault that shows only in some runs, the median within the bounds and
    // no run more than 10 % above the link (a burst put runs 5 % to 50 % high;
    // a busy machine, such as a sanitizer build beside the whole suite,
    // moves single runs a few per cent).
    int everyOf = 0;
};

// What a world may change: the client's kernel settings, more of the
// upload stage's configuration, and how near the link a figure must come
// (from below; a figure may be lower than the link when the link idled
// while nothing read or wrote) and whether it must agree with its own
// bytes over its own time.
struct LinkSetup {
    std::vector<std::string> clientSysctls;
    std::string uploadExtra; // more of the upload stage's configuration
    double floor = 0.5;
    bool agreesWithItsCount = false;
};

// On a link the kernel shapes to 100 Mbit/s, kestrun is stopped once per
// row during a run and continued. A transfer's figure may be lower than the
// link (down to the setup's floor) but never above what the link carries:
// iperf3 on the same link is the reference. The server's entry gets
// entryExtra; its test server the flags.
void expectFiguresWithinTheLink(const std::vector<std::string>& serverFlags, const std::string& entryExtra,
                                const std::vector<Stop>& stops, const LinkSetup& setup = LinkSetup())
{
    constexpr int Seconds = 4;
    TestSupport::ShapedLink::Shape shape;
    shape.rate = "100mbit";
    shape.burst = "256kb";
    shape.clientSysctls = setup.clientSysctls;
    // The upload's figure is the client's own, which the stop concerns; the
    // server's count of what arrived needs no care.
    const std::string document =
        R"({"app":{"ispName":"Shaped link"},"suite":{"global":{"engine":{"testDurationSeconds":)" +
        std::to_string(Seconds) +
        R"(,"threadCount":2}},"testStage":{"upload":{"isClientPrimaryMeasureMethod":true)" + setup.uploadExtra +
        R"(},"latency":{"pingCount":5},"serverSelection":{"pingCount":3}}},"servers":[{"id":1,)" +
        entryExtra +
        R"("host":"ts-one.kestrun.example:8081","name":"Lab","sponsor":"Shaped one","country":"Lab"}]})";
    E2e::ShapedWorld world(shape, {serverFlags}, document);
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    double down = world.iperf3(true, 2, Seconds);
    double up = world.iperf3(false, 2, Seconds);
    ASSERT_GT(down, 50e6);
    ASSERT_GT(up, 50e6);

    for (const Stop& stop : stops) {
        SCOPED_TRACE(std::string(stop.stage) + " at " + std::to_string(stop.at) + " for " +
                     std::to_string(stop.millis) + " ms");
        // A busy machine can put a run a few per cent high or low, so the
        // figure must fall within the bounds on one of three runs; iperf3
        // measures again before each further run and keeps its best.
        int tries = 0;
        double figure = 0;
        double reference = 0;
        double ceiling = 1.03;
        const auto attempt = [&]() -> std::string {
            if (tries++ > 0) {
                down = std::max(down, world.iperf3(true, 2, Seconds));
                up = std::max(up, world.iperf3(false, 2, Seconds));
            }
            const std::unique_ptr<TestSupport::ChildProcess> run = world.startKestrun({"-s", "1", "-f", "jsonl"});
            std::string line;
            const std::string prefix = std::string(R"({"type":")") + stop.stage + "\"";
            while (run->waitForLine(prefix, line, 60000) && progressOf(line, stop.stage) < stop.at) {
            }
            if (progressOf(line, stop.stage) < stop.at)
                return "never reached the stop: " + run->output();
            const pid_t kestrun = findDescendant(run->pid(), "kestrun");
            if (kestrun <= 0 || kill(kestrun, SIGSTOP) != 0)
                return "cannot stop kestrun";
            std::this_thread::sleep_for(std::chrono::milliseconds(stop.millis));
            kill(kestrun, SIGCONT);
            if (!run->readToEnd(90000))
                return "no end: " + run->output();
            const int status = run->wait(20000);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return "status " + std::to_string(status) + ": " + run->output();
            TestSupport::RunResult output;
            output.out = run->output();
            const boost::json::object result = E2e::ShapedWorld::result(output);
            figure = E2e::bitsPerSecond(result, stop.stage);
            reference = std::string(stop.stage) == "download" ? down : up;
            const boost::json::value* part = result.if_contains(stop.stage);
            const double seconds =
                part && part->is_object() ? part->at("elapsed").to_number<double>() / 1000.0 : 0;
            const double counted =
                seconds > 0 ? part->at("bytes").to_number<double>() * 8 / std::max(seconds, 0.001) : 0;
            std::printf("%s stopped at %.1f for %d ms: %.1f Mbit/s, %.1f by its bytes over its time (iperf3 %.1f)\n",
                        stop.stage, stop.at, stop.millis, figure / 1e6, counted / 1e6, reference / 1e6);
            // Over a stage that measured only a short while, the link's
            // bucket burst (256 KB) is a fair share of what it carried.
            const double burst = seconds > 0 ? 256.0 * 1024 * 8 / seconds : 0;
            if (figure > ceiling * reference + burst || figure < setup.floor * reference)
                return std::to_string(figure / 1e6) + " Mbit/s against iperf3's " + std::to_string(reference / 1e6);
            if (setup.agreesWithItsCount && std::fabs(figure - counted) > 0.05 * counted)
                return std::to_string(figure / 1e6) + " Mbit/s against its own " + std::to_string(counted / 1e6);
            return "";
        };
        if (stop.everyOf == 0) {
            EXPECT_EQ(TestSupport::missedOnEveryTry(3, attempt), "");
        }
        if (stop.everyOf > 0) {
            ceiling = 1.10;
            std::vector<double> ratios;
            for (int run = 0; run < stop.everyOf; ++run) {
                EXPECT_EQ(attempt(), "") << "run " << run + 1;
                if (reference > 0)
                    ratios.push_back(figure / reference);
            }
            ASSERT_EQ(ratios.size(), static_cast<size_t>(stop.everyOf));
            std::sort(ratios.begin(), ratios.end());
            EXPECT_LE(ratios[ratios.size() / 2], 1.03) << "the median run against iperf3";
        }
    }
}

// Without care, the bytes that waited in the kernel during the stop were
// counted as one burst at the continue and put the download 6 % to 25 %
// above the link, the upload 8 %; a stop past the stage's end put the
// download at a fifth of the link.
TEST(StoppedClientOnAShapedLink, FiguresStayWithinWhatTheLinkCarries)
{
    expectFiguresWithinTheLink({}, "",
                               {
                                   {"download", 0.5, 1000}, // mid-stage
                                   {"download", 0.1, 1000}, // early
                                   {"download", 0.8, 1000}, // continued after the stage's end
                                   {"download", 0.5, 8000}, // longer than the stage
                                   {"upload", 0.5, 1000},
                                   {"upload", 0.1, 1000},
                               });
}

// Large send buffers and requests smaller than them: each request is
// written at once and its bytes leave while the connection waits for the
// reply. Counted at completed writes, nothing moved in those waits: a run
// stopped past the stage's end read 50 to 68 Mbit/s, or 7.15 Mbit/s for
// 7.4 MB over 1.44 s (41 by its own count), its count having stood still
// while its clock ran on. Counted as the kernel acknowledges on the report
// clock, a stopped run reads the link, and its figure agrees with its own
// bytes over its own time.
TEST(StoppedClientOnAShapedLink, UploadWithLargeSendBuffersAgreesWithTheLinkAndItsCount)
{
    LinkSetup setup;
    setup.clientSysctls = {"net.ipv4.tcp_wmem=4096 16777216 16777216"};
    setup.uploadExtra = R"(,"packetSizeBytes":10000000)";
    setup.floor = 0.9;
    setup.agreesWithItsCount = true;
    expectFiguresWithinTheLink({"--no-upload-stats"}, "",
                               {
                                   {"upload", 0.3, 6000}, // continued past the stage's end
                                   {"upload", 0.5, 1000}, // the kernel sends on meanwhile
                               },
                               setup);
}

// The legacy HTTP test (a server entry with a URL) reads its downloads with
// its own workers, which met the same burst.
TEST(StoppedClientOnAShapedLink, LegacyHttpFiguresStayWithinWhatTheLinkCarries)
{
    // The download's burst came in about one run of three (143, 116 and
    // 101 Mbit/s among runs of 82 to 95): over six runs, none far above the
    // link and the median within it.
    expectFiguresWithinTheLink({"--http-port", "80"}, R"("url":"http://ts-one.kestrun.example/legacy/upload",)",
                               {{"download", 0.1, 1000, 6}, {"upload", 0.1, 1000}});
}

// Stopped for longer than what was left of a legacy stage: the stage ends
// with what it measured before the stop, status 0, as the TCP method's do.
// Stopped early, the download read a sixth of the link (the kernel's
// backlog over the whole stop); a POST in flight ended the run on its
// time-out.
TEST(StoppedClientOnAShapedLink, LegacyHttpStopPastTheStageEndKeepsWhatWasMeasured)
{
    expectFiguresWithinTheLink({"--http-port", "80"}, R"("url":"http://ts-one.kestrun.example/legacy/upload",)",
                               {{"download", 0.1, 4500}, {"upload", 0.1, 4500}, {"upload", 0.6, 3000}});
}

// Stopped for 16 s while a legacy latency request waits on its answer (the
// server holds each for a second): the request's 15-second time-out runs
// out during the stop, which is no failure of the server. The request is
// made again, and the latency is the server's second, never the stop.
TEST_F(NamespacedRun, LegacyHttpLatencyStoppedLongerThanItsTimeOut)
{
    std::string list = serverList(1);
    const std::string first = R"("id":11,)";
    list.replace(list.find(first), first.size(), first + R"("url":"http://ts-one.kestrun.example/legacy/upload",)");
    const Scenario s{"", 200, document(list), "", {"--http-port 80 --http-delay-ms 1000"},
                     {"-s", "11", "-f", "jsonl", "-v", "-v"}, Ca::Trusted, 0, {}, {}};
    Outcome o;
    TestSupport::ChildProcess run(prepareScenario(s, o), true);
    std::string line;
    while (run.waitForLine(R"({"type":"log")", line, 60000) &&
           line.find("Start HTTP Latency stage") == std::string::npos) {
    }
    ASSERT_NE(line.find("Start HTTP Latency stage"), std::string::npos) << run.output();
    // Well inside the first request's second at the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t kestrun = findDescendant(run.pid(), "kestrun");
    ASSERT_GT(kestrun, 0);
    ASSERT_EQ(kill(kestrun, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(16));
    ASSERT_EQ(kill(kestrun, SIGCONT), 0) << run.output();

    ASSERT_TRUE(run.readToEnd(90000)) << run.output();
    const int status = run.wait(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output();
    const auto at = run.output().find(R"({"type":"result")");
    ASSERT_NE(at, std::string::npos) << run.output();
    const std::string result = run.output().substr(at);
    const boost::json::object r = boost::json::parse(result.substr(0, result.find('\n'))).as_object();
    const double latency = r.at("ping").at("latency").to_number<double>();
    EXPECT_GE(latency, 1000.0);
    EXPECT_LT(latency, 1500.0) << "the stopped request counted";
    EXPECT_GT(r.at("download").at("bandwidth").to_number<double>(), 0.0);
    EXPECT_GT(r.at("upload").at("bandwidth").to_number<double>(), 0.0);
}

} // namespace
