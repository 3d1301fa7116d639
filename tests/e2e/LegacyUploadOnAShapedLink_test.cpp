// The HTTP test's upload (a server entry with a URL) over a link the kernel
// shapes (tbf on both ends of a veth pair), against two ground truths the
// project did not write: iperf3 on the same link, and the kernel of the web
// server, an independent one on Python's http.server, which logs what
// arrived on each of its connections (TCP_INFO).
//
// Counted when a POST's answer came, the upload lost the POST under way at
// the stage's end, and on a slow link every one: at 1 Mbit/s a 2 s stage
// ended the run ("Timeout was reached"), or read 0.80 Mbit/s for 200,882
// bytes while the server's kernel had 250,000, and its POST outlasted the
// stage by up to the stage's length (over two connections the run ended on
// that time-out every time). Each POST also went out from a thread made for
// it once the worker had been woken by the last answer: on a busy machine
// the link idled between POSTs, and 1 Gbit/s read 700 to 810 Mbit/s where
// iperf3 carried 930 to 957 (one connection: 470 to 500); on a quiet one
// it kept up.
#include "common/Tries.h"
#include "e2e/Figures.h"
#include "e2e/ShapedWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using TestSupport::ShapedLink;

struct LinkRow {
    const char* name;
    const char* rate;
    double bitsPerSecond; // the rate, for the bounds below
    const char* burst;
    double burstBytes;
    int latencyMillis; // tbf's queue, in time at the rate
    int seconds;       // of each direction
    int connections;
    bool uploadFirst;
    std::vector<std::string> clientSysctls;
    // How near iperf3 the figure and the stage's own count must come on
    // one of three runs: over a short stage on a slow link both move with
    // TCP's recovery from the losses of tbf's short queue.
    double tolerance;
};

std::ostream& operator<<(std::ostream& out, const LinkRow& row) { return out << row.name; }

std::string document(const LinkRow& row)
{
    return R"({"app":{"ispName":"Shaped link"},"suite":{"global":{"engine":{"testDurationSeconds":)" +
           std::to_string(row.seconds) + R"(,"threadCount":)" + std::to_string(row.connections) +
           (row.uploadFirst ? R"(,"isUploadFirst":true)" : "") +
           R"(}},"testStage":{"latency":{"pingCount":5},"serverSelection":{"pingCount":3}}},"servers":[{"id":1,)"
           R"("url":"http://ts-one.kestrun.example/kestrun/upload","host":"ts-one.kestrun.example:8081",)"
           R"("name":"Lab","sponsor":"Python","country":"Lab"}]})";
}

class LegacyUploadOnAShapedLink : public testing::TestWithParam<LinkRow> {};

TEST_P(LegacyUploadOnAShapedLink, MeasuresTheLinkByWhatArrived)
{
    const LinkRow& row = GetParam();
    ShapedLink::Shape shape;
    shape.rate = row.rate;
    shape.burst = row.burst;
    shape.latency = std::to_string(row.latencyMillis) + "ms";
    shape.clientSysctls = row.clientSysctls;
    E2e::ShapedWorld world(shape, {}, document(row), true);
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    // The client counts what the server acknowledged up to the stage's end,
    // where it cuts off the POST under way. The server's kernel then has at
    // most what tbf still held (its queue and bucket) and the segments whose
    // acknowledgements were on their way more; it has fewer by the segments
    // it acknowledged selectively past a loss, which the client counts as
    // arrived and a reset leaves out of order for good.
    const double slack = row.bitsPerSecond / 8 * row.latencyMillis / 1000.0 + row.burstBytes +
                         row.connections * 4 * 1448.0;
    // A thread sanitizer slows each POST's own work (the answer's wait and
    // reading, the next request's set-up) several times over, which at a
    // gigabit leaves the link idle for a few percent of the stage; a release
    // build keeps to the row's bound.
#if defined(__SANITIZE_THREAD__)
    const double tolerance = row.bitsPerSecond >= 1e9 ? std::max(row.tolerance, 0.15) : row.tolerance;
#else
    const double tolerance = row.tolerance;
#endif
    // iperf3's best run so far is the reference (a busy machine lowers a
    // run), measured again before each run of kestrun.
    double reference = 0;
    size_t peerRecords = 0; // of the tries before: the web server's log keeps them
    const std::string misses = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
        reference = std::max(reference, world.iperf3(false, row.connections, std::max(row.seconds, 4)));
        const TestSupport::RunResult run = world.kestrun({"-s", "1", "-f", "json"});
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        const boost::json::object result = E2e::ShapedWorld::result(run);
        if (run.exitStatus != 0 || !result.contains("upload"))
            return "status " + std::to_string(run.exitStatus);
        const boost::json::object& upload = result.at("upload").as_object();
        const double bytes = upload.at("bytes").to_number<double>();
        const double elapsedMs = upload.at("elapsed").to_number<double>();
        const double figure = E2e::bitsPerSecond(result, "upload");
        const double counted = bytes * 8 / std::max(elapsedMs, 1.0) * 1000;
        int posts = 0;
        std::vector<boost::json::object> connections = world.peerConnections();
        connections.erase(connections.begin(),
                          connections.begin() + static_cast<std::ptrdiff_t>(std::min(peerRecords, connections.size())));
        peerRecords += connections.size();
        const double arrived = static_cast<double>(E2e::peerReceivedByPosts(connections, &posts));
        std::printf("%s: upload %.3f Mbit/s, %.3f by its %.0f bytes over %.0f ms (iperf3 %.3f); the server's kernel "
                    "%.0f bytes on %d connections; download %.3f Mbit/s\n",
                    row.name, figure / 1e6, counted / 1e6, bytes, elapsedMs, reference / 1e6, arrived, posts,
                    E2e::bitsPerSecond(result, "download") / 1e6);
        // Every run: the stage lasts its time, and counts what arrived.
        EXPECT_GE(elapsedMs, row.seconds * 1000.0);
        EXPECT_LE(elapsedMs, row.seconds * 1000.0 + 250) << "a POST outlasted the stage";
        EXPECT_EQ(posts, row.connections) << "one kept connection per worker";
        EXPECT_NEAR(bytes, arrived, slack) << "against what the server's kernel received";
        if (std::fabs(figure - reference) > tolerance * reference ||
            std::fabs(counted - reference) > tolerance * reference)
            return std::to_string(figure / 1e6) + " Mbit/s (" + std::to_string(counted / 1e6) +
                   " by its count) against iperf3's " + std::to_string(reference / 1e6);
        return "";
    });
    EXPECT_EQ(misses, "");
}

const std::vector<std::string> LargeSendBuffers = {"net.ipv4.tcp_wmem=4096 16777216 16777216"};

INSTANTIATE_TEST_SUITE_P(
    LegacyUploadOnAShapedLink, LegacyUploadOnAShapedLink,
    testing::Values(LinkRow{"OneGigabit", "1gbit", 1e9, "500kb", 500 * 1024, 20, 4, 2, false, {}, 0.04},
                    LinkRow{"OneGigabitOneConnection", "1gbit", 1e9, "500kb", 500 * 1024, 20, 4, 1, false, {}, 0.04},
                    LinkRow{"HundredMegabits", "100mbit", 1e8, "256kb", 256 * 1024, 50, 4, 2, false, {}, 0.04},
                    LinkRow{"HundredMegabitsLargeSendBuffers", "100mbit", 1e8, "256kb", 256 * 1024, 50, 4, 2, false,
                            LargeSendBuffers, 0.04},
                    // A POST takes 3.2 s here: none ends within a stage.
                    LinkRow{"OneMegabitTwoSecondStages", "1mbit", 1e6, "8kb", 8 * 1024, 50, 2, 2, false, {}, 0.10},
                    LinkRow{"OneMegabitOneSecondUploadFirst", "1mbit", 1e6, "8kb", 8 * 1024, 50, 1, 2, true, {},
                            0.10}),
    [](const testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A link of 1 Mbit/s with tbf's short queue, and a web server that answers
// with `answers` (plain_http_peer.py --answers): 4 s directions over two
// connections, upload first.
struct SlowLinkRun {
    TestSupport::RunResult run;
    boost::json::object result;
    double arrived = 0; // what the server's kernel received on the POSTs' connections
    int connections = 0;
};

ShapedLink::Shape oneMegabit()
{
    ShapedLink::Shape shape;
    shape.rate = "1mbit";
    shape.burst = "8kb";
    shape.latency = "50ms";
    return shape;
}

const LinkRow OneMegabitRow{"OneMegabit", "1mbit", 1e6, "8kb", 8 * 1024, 50, 4, 2, true, {}, 0.10};

// Servers that answer each POST late: a second after its body came (4 s
// directions), or at once for the first POST only and four seconds late
// for every other (6 s directions: the connection whose first POST was not
// the first answered has it whole in the server's kernel by then, for the
// other sends no more than two, and never has it answered). Their answers
// come, late. The bytes the server's kernel acknowledged on a connection
// whose answer had not come by the direction's end count as on any other:
// one answered POST shows a server that answers. Main dropped such a
// connection's bytes, reading 0.55 to 0.58 where the server's kernel took
// in 0.90 to 0.95 of the link.
TEST(LegacySlowWebServerOnAShapedLink, LateAnswersLoseNoAcknowledgedBytes)
{
    struct Case {
        const char* name;
        const char* answers;
        int seconds;
        // The link is busy all the time: the figure is what the server's
        // kernel took in over the direction. Else the link idles once the
        // POSTs went, and only the bytes are checked.
        bool busy;
    } cases[] = {
        {"answers 1 s late", R"({"/kestrun/upload": {"delay_ms": 1000}})", 4, true},
        {"answers the first at once, the others 4 s late", R"({"/kestrun/upload": {"delay_ms": 4000, "after": 1}})",
         6, false},
    };
    const double slack = 1e6 / 8 * 0.05 + 8 * 1024 + 2 * 4 * 1448.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both POSTs share the link; when they share it evenly under the
        // 1 s answers, neither answer comes within the 4 s (3.4 s for
        // both bodies, then the second): a server that never answered in
        // time is indistinguishable from one that answers nothing, and
        // such a run may fail. One of three must measure, each in a fresh
        // world (the server counts the POSTs it answered at once).
        const std::string misses = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
            LinkRow row = OneMegabitRow;
            row.seconds = c.seconds;
            E2e::ShapedWorld world(oneMegabit(), {}, document(row), true, c.answers);
            if (!world.ready())
                return "no shaped world here: " + world.why();
            const TestSupport::RunResult run = world.kestrun({"-s", "1", "-f", "json"});
            const boost::json::object result = E2e::ShapedWorld::result(run);
            if (run.exitStatus != 0 || !result.contains("upload"))
                return "status " + std::to_string(run.exitStatus) + ": " + run.out + run.err;
            int posts = 0;
            const double arrived = static_cast<double>(E2e::peerReceivedByPosts(world.peerConnections(), &posts));
            const boost::json::object& upload = result.at("upload").as_object();
            const double bytes = upload.at("bytes").to_number<double>();
            const double elapsedMs = upload.at("elapsed").to_number<double>();
            const double figure = E2e::bitsPerSecond(result, "upload");
            const double kernel = arrived * 8 / std::max(elapsedMs, 1.0) * 1000;
            std::printf("%s: upload %.3f Mbit/s, %.0f bytes over %.0f ms; the server's kernel %.0f bytes on %d "
                        "connections (%.3f Mbit/s)\n",
                        c.name, figure / 1e6, bytes, elapsedMs, arrived, posts, kernel / 1e6);
            EXPECT_EQ(posts, 2);
            EXPECT_NEAR(bytes, arrived, slack) << "against what the server's kernel received";
            EXPECT_GE(elapsedMs, c.seconds * 1000.0);
            if (c.busy && std::fabs(figure - kernel) > 0.10 * kernel)
                return std::to_string(figure / 1e6) + " Mbit/s against the server's kernel's " +
                       std::to_string(kernel / 1e6);
            return "";
        });
        EXPECT_EQ(misses, "");
    }
}

// A server that answers every POST with a redirect to its own address,
// which accepts no POST: the direction measured nothing, and the run ends
// with status 2 saying what happened. At 1 Mbit/s the redirected POSTs are
// still under way at the direction's end; at 100 Mbit/s ten redirects go
// by early. Main read an upload figure with status 0 on the slow link, and
// on the fast one named a time-out of some tens of milliseconds.
TEST(LegacySlowWebServerOnAShapedLink, RedirectedPostsMeasureNothing)
{
    struct Case {
        const char* rate;
        const char* burst;
        const char* says;
    } cases[] = {
        {"1mbit", "8kb",
         "HTTPUpload - No POST was accepted within the stage: a whole POST reached the server and no answer with its "
         "count came before the stage's end; Timeout was reached: "},
        {"100mbit", "256kb",
         "HTTPUpload - Too many redirects: the server redirected the request more than 10 times, the last time to "
         "http://ts-one.kestrun.example/kestrun/upload (UnknownException)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ShapedLink::Shape shape = oneMegabit();
        shape.rate = c.rate;
        shape.burst = c.burst;
        E2e::ShapedWorld world(shape, {}, document(OneMegabitRow), true, R"({"/kestrun/upload": {"redirect": 307}})");
        if (!world.ready())
            GTEST_SKIP() << "no shaped world here: " << world.why();
        const TestSupport::RunResult run = world.kestrun({"-s", "1"});
        EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(std::regex_search(run.out, std::regex("Upload: +[0-9]"))) << "no upload figure:\n" << run.out;
    }
}

} // namespace
