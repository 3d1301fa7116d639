// Ctrl-Z, then fg: the real kestrun is stopped (SIGSTOP) for a second in the
// middle of its download while its workers wait on their sockets, then
// continued. Its transfers must go on over the same connections: a read
// that the stop interrupted is no failure. And its figures must stay within
// what the link carried: while it is stopped the kernel goes on receiving
// (and sending what was queued), and what waited there must not be counted
// as a burst at the continue.
#include "common/ChildProcess.h"
#include "common/Percentiles.h"
#include "common/Tries.h"
#include "e2e/ShapedWorld.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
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
    bool serverFigure = false; // the upload's figure is the server's statistics, where they stand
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
    // The upload's figure is the client's own, which the stop concerns,
    // unless the setup asks for the server's.
    const std::string document =
        R"({"app":{"ispName":"Shaped link"},"suite":{"global":{"engine":{"testDurationSeconds":)" +
        std::to_string(Seconds) + R"(,"threadCount":2}},"testStage":{"upload":{"isClientPrimaryMeasureMethod":)" +
        (setup.serverFigure ? "false" : "true") + setup.uploadExtra +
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

// The server's statistics lines go on coming while the client is stopped
// and wait in its kernel. Stopped a second into the 4 s upload for longer
// than the rest of it, the stage ends with what it measured before the
// stop; taking up the waiting lines or not, by which thread ran first on
// the continue, put 6 of 13 runs at 42 to 56 Mbit/s and the others at the
// link. With statistics on as off, every run reads the link.
TEST(StoppedClientOnAShapedLink, UploadStoppedPastItsEndReadsTheLinkWithServerStatisticsOnAndOff)
{
    // A loaded machine (a sanitizer build beside others) can hold a run's
    // senders back before the stop: 80 % of the link, far above the half
    // that the waiting lines gave.
    LinkSetup setup;
    setup.floor = 0.8;
    for (const bool statistics : {true, false}) {
        SCOPED_TRACE(statistics ? "statistics on" : "statistics off");
        setup.serverFigure = statistics;
        expectFiguresWithinTheLink(statistics ? std::vector<std::string>{} : std::vector<std::string>{"--no-upload-stats"},
                                   "", {{"upload", 0.25, 4000, 6}}, setup);
    }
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

// ---------------------------------------------------------------------------
// Round trips across a stop

// The document of World.h (one server, across the world's delay line) with
// further members of "app", "suite.global" and "suite.testStage".
std::string stopDocument(const std::string& app, const std::string& global, const std::string& testStage)
{
    std::string text = document(serverList(1));
    for (const auto& [anchor, members] : {std::pair<std::string, std::string>{R"("ispName":"Loopback ISP")", app},
                                          std::pair<std::string, std::string>{R"("global":{)", global},
                                          std::pair<std::string, std::string>{R"("testStage":{)", testStage}}) {
        if (members.empty())
            continue;
        const size_t at = text.find(anchor) + anchor.size();
        text.insert(at, anchor.back() == '{' ? members + "," : "," + members);
    }
    return text;
}

// kestrun started in the scenario's world, stopped when a line of its output
// (standard error too) starting with prefix and holding part comes (and
// afterMillis more have passed), for stopMillis, then continued and run to
// its end.
struct StoppedRun {
    Outcome o;
    std::string why; // empty when it ran to its end with status 0
};

// Lets kestrun run to its end and keeps its output: empty when it ended
// with status 0, else why not.
std::string runToItsEnd(TestSupport::ChildProcess& run, Outcome& o)
{
    if (!run.readToEnd(120000))
        return "no end: " + run.output();
    const int status = run.wait(20000);
    o.run.out = run.output();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "status " + std::to_string(status) + ": " + run.output();
    return "";
}

StoppedRun runStopped(const Scenario& s, const std::string& prefix, const std::string& part, int stopMillis,
                      int afterMillis = 0)
{
    StoppedRun r;
    TestSupport::ChildProcess run(prepareScenario(s, r.o), true);
    std::string line;
    while (run.waitForLine(prefix, line, 60000) && line.find(part) == std::string::npos) {
    }
    if (line.find(part) == std::string::npos) {
        r.why = "never saw " + part + ": " + run.output();
        return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMillis));
    const pid_t kestrun = findDescendant(run.pid(), "kestrun");
    if (kestrun <= 0 || kill(kestrun, SIGSTOP) != 0) {
        r.why = "cannot stop kestrun";
        return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stopMillis));
    kill(kestrun, SIGCONT);
    r.why = runToItsEnd(run, r.o);
    return r;
}

// The last JSON line of the output whose "type" is the given one.
boost::json::object lastEvent(const std::string& out, const std::string& type)
{
    boost::json::object found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        boost::system::error_code error;
        const boost::json::value v = boost::json::parse(line, error);
        if (!error && v.is_object() && v.as_object().contains("type") && v.as_object().at("type") == type.c_str())
            found = v.as_object();
    }
    return found;
}

struct LatencyStop {
    const char* name;
    const char* prefix; // the line at which kestrun is stopped
    const char* part;
    int millis;
    bool selection;     // judged by the server selection's latency, not the test's
};

std::ostream& operator<<(std::ostream& os, const LatencyStop& c) { return os << c.name; }

class StoppedDuringLatency : public DelayLineRun, public ::testing::WithParamInterface<LatencyStop> {};

// The round trips the run logged at -vv ("Ping N: X ms"), in order.
std::vector<double> loggedSamples(const std::string& out)
{
    static const std::regex sample(R"re("message":"Ping \d+: ([0-9.]+) ms)re");
    std::vector<double> samples;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), sample); it != std::sregex_iterator(); ++it)
        samples.push_back(std::stod((*it)[1].str()));
    return samples;
}

// stopDocument with five pings of the latency stage and five of server
// selection, each figure their mean.
std::string fiveMeanPingsDocument(const std::string& app, const std::string& global)
{
    const std::string testStage = R"("latency":{"pingCount":5,"method":"Mean"},)"
                                  R"("serverSelection":{"pingCount":5,"latencyMethod":"Mean"})";
    std::string doc = stopDocument(app, global, "");
    const std::string stages = R"("testStage":{"latency":{"pingCount":5},"serverSelection":{"pingCount":3}})";
    doc.replace(doc.find(stages), stages.size(), R"("testStage":{)" + testStage + "}");
    return doc;
}

// What a run says of its latency: ping's summary across the line, the last
// result and server selection events, the round trips logged at -vv.
struct LatencyEvents {
    PingSummary ping;
    boost::json::object result;
    boost::json::object selection;
    std::vector<double> samples;
};

LatencyEvents latencyEvents(const StoppedRun& r)
{
    return {pingSummary(r.o), lastEvent(r.o.run.out, "result"), lastEvent(r.o.run.out, "serverSelection"),
            loggedSamples(r.o.run.out)};
}

// Ctrl-Z and fg while a ping is out, across a line of 50 ms each way: the
// ping that spanned the stop timed the stop (a second 1000 ms sample put the
// jitter at 450 ms), so it is made again. Every sample is one of the
// network's: the median within ping's range across the same line, none a
// stop's length above it (a busy machine delays a sample by tens, rarely
// hundreds of milliseconds), and the figures printed are those of the
// samples. A stop longer than the stage, and one during server selection
// (judged by the selected server's latency), the same.
TEST_P(StoppedDuringLatency, FiguresAreThoseOfTheNetwork)
{
    const LatencyStop& c = GetParam();
    const std::string doc = fiveMeanPingsDocument("", "");
    std::vector<std::string> args = {"-f", "jsonl", "-vv", "--selection-details"};
    if (!c.selection) {
        args.push_back("-s");
        args.push_back("11");
    }
    Scenario s{"", 200, doc, "", {""}, args, Ca::Trusted, 0, {}, {}};
    s.files = {{"delay_line", "50"}};
    const std::string missed = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
        const StoppedRun r = runStopped(s, c.prefix, c.part, c.millis);
        if (!r.why.empty())
            return r.why;
        const auto [ping, result, selection, all] = latencyEvents(r);
        if (ping.max <= 0 || result.empty() || (c.selection && selection.empty()) || all.size() != (c.selection ? 10u : 5u))
            return "no ping summary, result or samples: " + r.o.run.out;
        // The selection's five come first.
        const std::vector<double> samples(all.begin(), all.begin() + 5);
        double mean = 0, jitter = 0;
        for (size_t i = 0; i < samples.size(); ++i) {
            mean += samples[i] / double(samples.size());
            jitter += i > 0 ? std::abs(samples[i] - samples[i - 1]) / double(samples.size() - 1) : 0.0;
        }
        std::vector<double> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const double latency = c.selection ? selection.at("serverSelection").at("selectedLatency").to_number<double>()
                                           : result.at("ping").at("latency").to_number<double>();
        std::string text = "samples";
        for (const double sample : samples)
            text += " " + std::to_string(sample);
        char figures[200];
        std::snprintf(figures, sizeof figures, "; latency %.2f ms, jitter %.2f ms; ping %.2f/%.2f/%.2f/%.2f ms",
                      latency, result.at("ping").at("jitter").to_number<double>(), ping.min, ping.avg, ping.max,
                      ping.mdev);
        text += figures;
        std::printf("%s: %s\n", c.name, text.c_str());
        if (std::abs(latency - mean) > 0.02 ||
            (!c.selection && std::abs(result.at("ping").at("jitter").to_number<double>() - jitter) > 0.02))
            return "figures other than the samples': " + text;
        // A connection's round trip takes a little longer than ping's: the
        // program's own time.
        if (sorted[2] < ping.min - 0.5 || sorted[2] > ping.max + 10.0 || sorted[4] > ping.max + 500.0)
            return text;
        return "";
    });
    EXPECT_EQ(missed, "");
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedDuringLatency,
    ::testing::Values(LatencyStop{"ForASecond", R"({"type":"ping")", "", 1000, false},
                      LatencyStop{"LongerThanTheStage", R"({"type":"ping")", "", 8000, false},
                      LatencyStop{"DuringServerSelection", R"({"type":"log")", "Ping 1:", 1000, true}),
    [](const ::testing::TestParamInfo<LatencyStop>& info) { return std::string(info.param.name); });

// The loaded-latency measurements the run saved, by list name.
std::map<std::string, std::vector<double>> savedLoadedLatency(const Outcome& o)
{
    std::map<std::string, std::vector<double>> lists;
    for (const boost::json::object& record : o.log("https.log")) {
        if (record.at("method") != "POST")
            continue;
        const boost::json::value body = boost::json::parse(record.at("body").as_string());
        const boost::json::value* loaded = body.as_object().if_contains("loadedLatency");
        if (!loaded)
            continue;
        for (const auto& [name, list] : loaded->as_object())
            for (const boost::json::value& m : list.as_array())
                lists[std::string(name)].push_back(m.at("latency").to_number<double>());
    }
    return lists;
}

struct TransferStop {
    const char* stage;
    const char* list;
};

std::ostream& operator<<(std::ostream& os, const TransferStop& c) { return os << c.stage; }

class StoppedDuringATransfer : public DelayLineRun, public ::testing::WithParamInterface<TransferStop> {};

// Latency under load across a line of 20 ms each way, the process stopped
// for a second in the middle of the transfer: a ping out during the stop
// was saved as a 1004.9 ms measurement while ping never went above 66 ms.
// No saved measurement may take as long as the stop, and most are near
// ping's round trip.
TEST_P(StoppedDuringATransfer, NoSavedLatencyTimesTheStop)
{
    const TransferStop& c = GetParam();
    const std::string doc =
        stopDocument(R"("saveTestResultUrl":"https://www.kestrun.example/kestrun/save","resultFormat":"json")",
                     R"("loadedLatency":{"enableTcp":true})", "");
    Scenario s{"", 200, doc, "", {"--rate-mbit 8"}, {"-s", "11", "-f", "jsonl"}, Ca::Trusted, 0, {}, {}};
    s.files = {{"delay_line", "20"}};
    s.routes["/kestrun/save"] = boost::json::object{
        {"status", 200},
        {"body", R"({"guid":"{uuid}","save":{"shareUrl":"https://www.kestrun.example/kestrun/results/{uuid}"}})"}};
    std::string figures;
    const std::string missed = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
        // Stopped once the transfer has shown progress: its pings are out.
        const StoppedRun r = runStopped(s, std::string(R"({"type":")") + c.stage + "\"", "progress", 1000);
        if (!r.why.empty())
            return r.why;
        const PingSummary ping = pingSummary(r.o);
        const std::map<std::string, std::vector<double>> lists = savedLoadedLatency(r.o);
        const auto found = lists.find(c.list);
        if (ping.max <= 0 || found == lists.end() || found->second.size() < 10)
            return "no ping summary or too few measurements";
        std::vector<double> latencies = found->second;
        std::sort(latencies.begin(), latencies.end());
        const double median = latencies[latencies.size() / 2];
        figures = std::to_string(latencies.size()) + " measurements, median " + std::to_string(median) +
                  " ms, largest " + std::to_string(latencies.back()) + " ms; ping max " + std::to_string(ping.max) +
                  " ms";
        std::printf("%s: %s\n", c.stage, figures.c_str());
        // The line holds 40 ms; an 8 Mbit/s transfer across it queues
        // little, but what waited during the stop comes as a burst after it
        // (pings right behind it took 240 ms, once 458), and a busy machine
        // adds some. A measurement across the stop takes the stop's second
        // and more.
        if (latencies.back() >= 1000.0 || median > ping.max + 100.0)
            return figures;
        return "";
    });
    EXPECT_EQ(missed, "");
}

INSTANTIATE_TEST_SUITE_P(Transfers, StoppedDuringATransfer,
                         ::testing::Values(TransferStop{"download", "tcpDownload"},
                                           TransferStop{"upload", "tcpUpload"}),
                         [](const ::testing::TestParamInfo<TransferStop>& info) {
                             return std::string(info.param.stage);
                         });

// ---------------------------------------------------------------------------
// Continues that end no stop, and short stops of the HTTP test's latency

// kestrun started in the scenario's world and sent SIGCONT every
// `everyMillis` from its start to its end, as a supervisor resuming its
// process group or a stray kill -CONT does; it is never stopped. With
// everyMillis 0 it runs alone, for comparison.
StoppedRun runContinued(const Scenario& s, int everyMillis)
{
    StoppedRun r;
    TestSupport::ChildProcess run(prepareScenario(s, r.o), true);
    std::atomic<bool> ended{false};
    std::atomic<int> sent{0};
    std::thread continues([&] {
        if (everyMillis <= 0)
            return;
        pid_t kestrun = -1;
        for (int i = 0; i < 6000 && kestrun <= 0 && !ended.load(); ++i) {
            kestrun = findDescendant(run.pid(), "kestrun");
            if (kestrun <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        while (!ended.load() && kestrun > 0 && ::kill(kestrun, SIGCONT) == 0) {
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(everyMillis));
        }
    });
    r.why = runToItsEnd(run, r.o);
    ended.store(true);
    continues.join();
    if (r.why.empty() && everyMillis > 0 && sent.load() < 20)
        r.why = "only " + std::to_string(sent.load()) + " continues sent";
    return r;
}

class ContinuedWithoutAStop : public DelayLineRun {};

// Across a line of 50 ms each way, SIGCONT every 20 ms (and every 3 ms) from
// start to end,
// the process never stopped: a continue is no stop, so nothing is dropped
// or made again. Taken for stops, every round trip came across one: the
// run failed with "Every round trip came across a stop of the process", or
// the selection with "Failed to find a working test server", and the
// loaded latency kept only round trips shorter than the signals' interval.
// The selection and the latency are ping's round trip; the loaded latency
// keeps as many measurements as a run without the signals.
TEST_F(ContinuedWithoutAStop, FiguresAndSamplesAreThoseOfAQuietRun)
{
    const std::string doc = fiveMeanPingsDocument(
        R"("saveTestResultUrl":"https://www.kestrun.example/kestrun/save","resultFormat":"json")",
        R"("loadedLatency":{"enableTcp":true})");
    Scenario s{"", 200, doc, "", {"--rate-mbit 8"}, {"-f", "jsonl", "-vv", "--selection-details"},
               Ca::Trusted, 0, {}, {}};
    s.files = {{"delay_line", "50"}};
    s.routes["/kestrun/save"] = boost::json::object{
        {"status", 200},
        {"body", R"({"guid":"{uuid}","save":{"shareUrl":"https://www.kestrun.example/kestrun/results/{uuid}"}})"}};

    // The measurements a quiet run keeps.
    const StoppedRun quiet = runContinued(s, 0);
    ASSERT_EQ(quiet.why, "");
    std::map<std::string, std::vector<double>> quietLists = savedLoadedLatency(quiet.o);
    const size_t quietDownload = quietLists["tcpDownload"].size();
    const size_t quietUpload = quietLists["tcpUpload"].size();
    ASSERT_GE(quietDownload, 10u);
    ASSERT_GE(quietUpload, 10u);

    // Every 20 ms, and a storm every 3 ms.
    for (const int every : {20, 3}) {
        SCOPED_TRACE("SIGCONT every " + std::to_string(every) + " ms");
        const std::string missed = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
            const StoppedRun r = runContinued(s, every);
            if (!r.why.empty())
                return r.why;
            const auto [ping, result, selection, samples] = latencyEvents(r);
            if (ping.max <= 0 || result.empty() || selection.empty())
                return "no ping summary, result or selection: " + r.o.run.out;
            // Five of the selection, five of the latency stage: none made again.
            if (samples.size() != 10u)
                return std::to_string(samples.size()) + " round trips logged: " + r.o.run.out;
            const double selected = selection.at("serverSelection").at("selectedLatency").to_number<double>();
            const double latency = result.at("ping").at("latency").to_number<double>();
            std::map<std::string, std::vector<double>> lists = savedLoadedLatency(r.o);
            char text[300];
            std::snprintf(text, sizeof text,
                          "selection %.2f ms, latency %.2f ms, jitter %.2f ms; ping %.2f/%.2f/%.2f ms; loaded "
                          "measurements %zu/%zu (quiet run %zu/%zu)",
                          selected, latency, result.at("ping").at("jitter").to_number<double>(), ping.min, ping.avg,
                          ping.max, lists["tcpDownload"].size(), lists["tcpUpload"].size(), quietDownload, quietUpload);
            std::printf("SIGCONT every %d ms: %s\n", every, text);
            // A connection's round trip takes a little longer than ping's: the
            // program's own time; a busy machine delays a sample or two.
            for (const double figure : {selected, latency})
                if (figure < ping.min - 0.5 || figure > ping.max + 10.0)
                    return text;
            if (lists["tcpDownload"].size() < quietDownload * 8 / 10 ||
                lists["tcpUpload"].size() < quietUpload * 8 / 10)
                return text;
            return "";
        });
        EXPECT_EQ(missed, "");
    }
}

class StoppedBriefly : public DelayLineRun {};

// The HTTP test stopped for 0.3 s while its latency requests go across a
// line of 10 ms each way: the request that spanned the stop is made again,
// so the latency is ping's round trip and the jitter small. Only stops of
// half a second or more used to count: the 0.3 s went into one sample
// (latency 77 ms, jitter 140 ms, against ping's 20.4 ms).
TEST_F(StoppedBriefly, HttpLatencyIsThatOfTheNetwork)
{
    std::string list = serverList(1);
    const std::string first = R"("id":11,)";
    list.replace(list.find(first), first.size(), first + R"("url":"http://ts-one.kestrun.example/legacy/upload",)");
    std::string doc = document(list);
    const std::string stages = R"("latency":{"pingCount":5})";
    doc.replace(doc.find(stages), stages.size(), R"("latency":{"pingCount":20})");
    Scenario s{"", 200, doc, "", {"--http-port 80"}, {"-s", "11", "-f", "jsonl", "-vv"}, Ca::Trusted, 0, {}, {}};
    s.files = {{"delay_line", "10"}};
    static const std::regex sample(R"(HTTP Latency stage - Thread: \d+, Time elapsed: (\d+))");
    const std::string missed = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
        // Well inside the stage's 20 round trips of 20 ms, past the first's
        // connection set-up, which no sample times.
        const StoppedRun r = runStopped(s, R"({"type":"log")", "Start HTTP Latency stage", 300, 120);
        if (!r.why.empty())
            return r.why;
        const PingSummary ping = pingSummary(r.o);
        const boost::json::object result = lastEvent(r.o.run.out, "result");
        if (ping.max <= 0 || result.empty())
            return "no ping summary or result: " + r.o.run.out;
        const double latency = result.at("ping").at("latency").to_number<double>();
        const double jitter = result.at("ping").at("jitter").to_number<double>();
        double largest = 0;
        const std::string& out = r.o.run.out;
        for (auto m = std::sregex_iterator(out.begin(), out.end(), sample); m != std::sregex_iterator(); ++m)
            largest = std::max(largest, std::stod((*m)[1].str()));
        char text[200];
        std::snprintf(text, sizeof text, "latency %.2f ms, jitter %.2f ms, largest sample %.0f ms; ping %.2f/%.2f/%.2f ms",
                      latency, jitter, largest, ping.min, ping.avg, ping.max);
        std::printf("HTTP latency, stopped 0.3 s: %s\n", text);
        if (latency < ping.min - 0.5 || latency > ping.max + 5.0 || jitter > 10.0 || largest >= 250.0)
            return text;
        return "";
    });
    EXPECT_EQ(missed, "");
}

// ---------------------------------------------------------------------------
// Replies timed at their arrival across stops

// kestrun started in the scenario's world (a delay line), stopped `stops`
// times for stopMillis, stopMillis apart, once its download shows progress;
// beside it, in its own network namespace and over the same seconds, ping
// crosses the same line every 10 ms.
struct StopsBesidePing {
    Outcome o;
    PingSummary ping;     // over the stops' seconds
    std::string pingText; // what ping said
    std::string why;      // empty when kestrun ran to its end with status 0
};

StopsBesidePing runStoppedBesidePing(const Scenario& s, int stops, int stopMillis)
{
    StopsBesidePing r;
    TestSupport::ChildProcess run(prepareScenario(s, r.o), true);
    std::string line;
    while (run.waitForLine(R"({"type":"download")", line, 60000) && line.find("progress") == std::string::npos) {
    }
    if (line.find("progress") == std::string::npos) {
        r.why = "never saw the download's progress: " + run.output();
        return r;
    }
    const pid_t kestrun = findDescendant(run.pid(), "kestrun");
    if (kestrun <= 0) {
        r.why = "no kestrun process";
        return r;
    }
    const int count = stops * 2 * stopMillis / 10;
    std::thread pinger([&] {
        r.pingText = TestSupport::runProgram({"nsenter", "-t", std::to_string(kestrun), "-n", "ping", "-n", "-i",
                                              "0.01", "-c", std::to_string(count), "10.214.0.2"},
                                             30000)
                         .out;
    });
    for (int i = 0; i < stops; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(stopMillis));
        kill(kestrun, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(stopMillis));
        kill(kestrun, SIGCONT);
    }
    pinger.join();
    static const std::regex summary(R"(rtt min/avg/max/mdev = ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms)");
    std::smatch m;
    if (std::regex_search(r.pingText, m, summary))
        r.ping = {std::stod(m[1].str()), std::stod(m[2].str()), std::stod(m[3].str()), std::stod(m[4].str())};
    r.why = runToItsEnd(run, r.o);
    return r;
}

// Four stops of 0.3 s during a download across a line of 10 ms each way,
// latency under load measured over TCP and by the packet-loss datagrams'
// echoes: a reply is timed when it arrived, so no measurement holds the
// time its reader waited after the stop (once 70-170 ms samples while ping
// read 21.6-23.0: the reader waited for the continue to be noted and timed
// the replies after that wait). Every measurement is within a few
// milliseconds of what ping read across the same line over the same
// seconds, and the stops leave enough of them.
TEST_F(DelayLineRun, StopsLeaveRepliesTimedAtTheirArrival)
{
    const std::string doc =
        stopDocument(R"("saveTestResultUrl":"https://www.kestrun.example/kestrun/save","resultFormat":"json")",
                     R"("loadedLatency":{"enableTcp":true,"enableUdp":true})", "");
    Scenario s{"", 200, doc, "", {"--rate-mbit 8"}, {"-s", "11", "-f", "jsonl"}, Ca::Trusted, 0, {}, {}};
    s.files = {{"delay_line", "10"}};
    s.routes["/kestrun/save"] = boost::json::object{
        {"status", 200},
        {"body", R"({"guid":"{uuid}","save":{"shareUrl":"https://www.kestrun.example/kestrun/results/{uuid}"}})"}};
    const std::string missed = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
        const StopsBesidePing r = runStoppedBesidePing(s, 4, 300);
        if (!r.why.empty())
            return r.why;
        if (r.ping.max <= 0)
            return "no ping summary: " + r.pingText;
        const std::map<std::string, std::vector<double>> lists = savedLoadedLatency(r.o);
        char pingText[120];
        std::snprintf(pingText, sizeof pingText, "ping %.2f/%.2f/%.2f/%.2f ms", r.ping.min, r.ping.avg, r.ping.max,
                      r.ping.mdev);
        std::string verdict;
        for (const char* name : {"tcpDownload", "udpParallel"}) {
            const auto found = lists.find(name);
            if (found == lists.end() || found->second.size() < 20) {
                verdict += std::string(" too few ") + name + " measurements;";
                continue;
            }
            const std::vector<double>& latencies = found->second;
            const double median = TestSupport::median(latencies);
            const double largest = *std::max_element(latencies.begin(), latencies.end());
            const double smallest = *std::min_element(latencies.begin(), latencies.end());
            char figures[200];
            std::snprintf(figures, sizeof figures, "%s: %zu measurements, %.2f/%.2f/%.2f ms; %s", name,
                          latencies.size(), smallest, median, largest, pingText);
            std::printf("%s\n", figures);
            // The server's own reply and the client's send add a little to
            // ping's round trip; a loaded machine delays the server's
            // reply now and then by a few milliseconds more, never by
            // what a reader's wait after a stop added.
            if (smallest < r.ping.min - 1.0 || median > r.ping.avg + 3.0 || largest > r.ping.max + 12.0)
                verdict += std::string(" ") + figures + ";";
        }
        return verdict;
    });
    EXPECT_EQ(missed, "");
}

} // namespace
