// kestrun's transfer figures over a link the kernel shapes (tbf, 100 Mbit/s,
// on both ends of a veth pair), against a ground truth the project did not
// write: iperf3 on the same link. The display interval must not move them,
// and neither may a server measurement lost half-way through an upload,
// large send buffers, nor a slow link with short stages.
#include "common/Tries.h"
#include "e2e/ShapedWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using TestSupport::ShapedLink;

constexpr int Seconds = 4;
constexpr int Connections = 2;

// A bucket of about 20 ms at the rate: on a busy machine the kernel may
// empty the queue late, and a smaller bucket would lose link time to that,
// which iperf3 and kestrun would then each meet differently.
ShapedLink::Shape hundredMegabits()
{
    ShapedLink::Shape shape;
    shape.rate = "100mbit";
    shape.burst = "256kb";
    return shape;
}

std::string document(const std::string& servers, const std::string& stages = "")
{
    return R"({"app":{"ispName":"Shaped link"},"suite":{"global":{"engine":{"testDurationSeconds":)" +
           std::to_string(Seconds) + R"(,"threadCount":)" + std::to_string(Connections) +
           R"(}},"testStage":{)" + stages + R"("latency":{"pingCount":5},"serverSelection":{"pingCount":3}}},)" +
           R"("servers":)" + servers + "}";
}

std::string server(int id, int port)
{
    static const char* names[] = {"one", "two", "three"};
    return R"({"id":)" + std::to_string(id) + R"(,"host":"ts-)" + names[id - 1] + ".kestrun.example:" +
           std::to_string(port) + R"(","name":"Lab","sponsor":"Shaped )" + names[id - 1] + R"(","country":"Lab"})";
}

bool within(double figure, double reference, double fraction)
{
    return reference > 0 && std::fabs(figure - reference) <= fraction * reference;
}

TEST(ShapedLinkFigures, DisplayIntervalLeavesTheFiguresAtTheLinksSpeed)
{
    E2e::ShapedWorld world(hundredMegabits(), {{}}, document("[" + server(1, 8081) + "]"));
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    // A stall of the machine lowers iperf3's figure; the reference is its
    // best run, measured again before each further attempt. A busy machine
    // also lets a run of kestrun read late or starve its senders, a few per
    // cent either way: each figure passes when one of four runs puts it
    // within 3 %. Bytes counted at the display's pace put runs 8 % to 90 %
    // above the link.
    double down = world.iperf3(true, Connections, Seconds);
    double up = world.iperf3(false, Connections, Seconds);
    ASSERT_GT(down, 50e6);
    ASSERT_GT(up, 50e6);

    for (const int interval : {100, 500, 1000}) {
        SCOPED_TRACE(interval);
        double kestrunDown = 0;
        double kestrunUp = 0;
        bool downRight = false;
        bool upRight = false;
        double carried = 0; // the download's own bytes over its own time
        for (int attempt = 0; attempt < 4 && !(downRight && upRight); ++attempt) {
            if (attempt > 0) {
                down = std::max(down, world.iperf3(true, Connections, Seconds));
                up = std::max(up, world.iperf3(false, Connections, Seconds));
            }
            const TestSupport::RunResult run =
                world.kestrun({"-s", "1", "-f", "json", "--progress-update-interval=" + std::to_string(interval)});
            ASSERT_EQ(run.exitStatus, 0) << run.err;
            const boost::json::object result = E2e::ShapedWorld::result(run);
            kestrunDown = E2e::bitsPerSecond(result, "download");
            kestrunUp = E2e::bitsPerSecond(result, "upload");
            ASSERT_TRUE(result.contains("download")) << run.out;
            const boost::json::object& download = result.at("download").as_object();
            carried = download.at("bytes").to_number<double>() * 8 /
                      (std::max<int64_t>(download.at("elapsed").to_number<int64_t>(), 1) / 1000.0);
            std::printf("interval %4d ms: download %.1f Mbit/s (iperf3 %.1f), upload %.1f Mbit/s (iperf3 %.1f)\n",
                        interval, kestrunDown / 1e6, down / 1e6, kestrunUp / 1e6, up / 1e6);
            downRight = downRight || within(kestrunDown, down, 0.03);
            upRight = upRight || within(kestrunUp, up, 0.03);
        }
        EXPECT_TRUE(downRight) << "last " << kestrunDown << " against iperf3's " << down;
        EXPECT_TRUE(upRight) << "last " << kestrunUp << " against iperf3's " << up;
        EXPECT_LE(carried, 1.03 * down) << "bytes counted that the link did not carry in the time";
    }
}

// The client's own count of an upload is what the peer acknowledged, read
// on the report clock: also while a connection waits for the reply to a
// request whose last bytes are still in its kernel, which large send buffers
// make most of the stage. Each row's figure is the client's: by the
// configuration beside the server's statistics, from a server without them,
// or as the fallback when they close or go silent. Counted at completed
// writes, these waits were lost: 80 to 83 Mbit/s on this link against
// iperf3's 96, counting some 22 MB of 48.
struct AcknowledgedRow {
    const char* name;
    std::vector<std::string> flags; // the test server's
    bool clientPrimary;
};

std::ostream& operator<<(std::ostream& out, const AcknowledgedRow& row) { return out << row.name; }

class LargeSendBuffers : public testing::TestWithParam<AcknowledgedRow> {};

TEST_P(LargeSendBuffers, LeaveTheClientsUploadFigureAtTheLinks)
{
    const AcknowledgedRow& row = GetParam();
    ShapedLink::Shape shape = hundredMegabits();
    shape.clientSysctls = {"net.ipv4.tcp_wmem=4096 16777216 16777216"};
    const std::string upload = row.clientPrimary ? R"("upload":{"isClientPrimaryMeasureMethod":true},)" : "";
    E2e::ShapedWorld world(shape, {row.flags},
                           document("[" + server(1, 8081) + "]", upload + R"("download":{"testDurationSeconds":1},)"));
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    // As above: iperf3's best run, with the same buffers, is the reference,
    // and one of four runs must come within 3 %, both its figure and its
    // own count (its bytes over its time), which the waits thinned most.
    double reference = world.iperf3(false, Connections, Seconds);
    ASSERT_GT(reference, 50e6);
    double figure = 0;
    double counted = 0;
    bool right = false;
    for (int attempt = 0; attempt < 4 && !right; ++attempt) {
        if (attempt > 0)
            reference = std::max(reference, world.iperf3(false, Connections, Seconds));
        const TestSupport::RunResult run = world.kestrun({"-s", "1", "-f", "json"});
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const boost::json::object result = E2e::ShapedWorld::result(run);
        ASSERT_TRUE(result.contains("upload")) << run.out;
        const boost::json::object& upload = result.at("upload").as_object();
        figure = E2e::bitsPerSecond(result, "upload");
        counted = upload.at("bytes").to_number<double>() * 8 /
                  (std::max<int64_t>(upload.at("elapsed").to_number<int64_t>(), 1) / 1000.0);
        std::printf("%s: upload %.1f Mbit/s, %.1f by its bytes over its time (iperf3 %.1f)\n", row.name,
                    figure / 1e6, counted / 1e6, reference / 1e6);
        right = within(figure, reference, 0.03) && within(counted, reference, 0.03);
    }
    EXPECT_TRUE(right) << "last " << figure << " (" << counted << " counted) against iperf3's " << reference;
}

INSTANTIATE_TEST_SUITE_P(
    ShapedLinkFigures, LargeSendBuffers,
    testing::Values(AcknowledgedRow{"BesideServerStatistics", {}, true},
                    AcknowledgedRow{"WithoutServerStatistics", {"--no-upload-stats"}, false},
                    AcknowledgedRow{"StatisticsClosed", {"--cut-upload-stats-ms", "1500"}, false},
                    AcknowledgedRow{"StatisticsSilent", {"--silence-upload-stats-ms", "1500"}, false}),
    [](const testing::TestParamInfo<AcknowledgedRow>& info) { return std::string(info.param.name); });

// A 1 Mbit/s link and stages of one second: a request of the default size
// never ends within the stage, and one of 300 KB is written whole at once
// and then waits in the kernel for its reply, so nearly every byte is
// acknowledged while no write is under way. Counted at completed writes,
// such runs read 0.00 Mbit/s, or failed as if nothing had moved ("Cannot
// read"), while about 118 KB were acknowledged. The server keeps no
// statistics: the figure is the client's.
struct SlowLinkRow {
    const char* name;
    const char* packetSize; // "" for the default
};

std::ostream& operator<<(std::ostream& out, const SlowLinkRow& row) { return out << row.name; }

class OneMegabitLink : public testing::TestWithParam<SlowLinkRow> {};

TEST_P(OneMegabitLink, ShortUploadStagesMeasureTheLink)
{
    const SlowLinkRow& row = GetParam();
    ShapedLink::Shape shape;
    shape.rate = "1mbit";
    shape.burst = "16kb";
    shape.latency = "200ms";
    const std::string packets = *row.packetSize ? std::string(R"(,"packetSizeBytes":)") + row.packetSize : "";
    const std::string document =
        R"({"app":{"ispName":"Slow link"},"suite":{"global":{"engine":{"testDurationSeconds":1,"threadCount":)" +
        std::to_string(Connections) + R"(}},"testStage":{"upload":{"testDurationSeconds":1)" + packets +
        R"(},"latency":{"pingCount":5},"serverSelection":{"pingCount":3}}},"servers":[)" + server(1, 8081) + "]}";
    E2e::ShapedWorld world(shape, {{"--no-upload-stats"}}, document);
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    // Over one second, a slow link's figure moves with TCP's recovery from
    // the losses of its short queue and with the acknowledgements' coarse
    // steps: every run must end well, and one of three must come within
    // 15 % of the rate tbf gives the link (iperf3 carries 0.91 to 0.97
    // Mbit/s of payload over five seconds; these runs read 0.97 to 1.11).
    constexpr double Link = 1e6;
    const std::string misses = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
        const TestSupport::RunResult run = world.kestrun({"-s", "1", "-f", "json"});
        EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
        const double figure = E2e::bitsPerSecond(E2e::ShapedWorld::result(run), "upload");
        std::printf("%s: upload %.3f Mbit/s, status %d\n", row.name, figure / 1e6, run.exitStatus);
        if (run.exitStatus == 0 && within(figure, Link, 0.15))
            return "";
        return std::to_string(figure / 1e6) + " Mbit/s, status " + std::to_string(run.exitStatus);
    });
    EXPECT_EQ(misses, "");
}

INSTANTIATE_TEST_SUITE_P(ShapedLinkFigures, OneMegabitLink,
                         testing::Values(SlowLinkRow{"DefaultPackets", ""}, SlowLinkRow{"SmallPackets", "300000"}),
                         [](const testing::TestParamInfo<SlowLinkRow>& info) { return std::string(info.param.name); });

// The upload's figure is the server's measurement by default, and it
// stands only while the server keeps measuring. Server 2 brings one fault
// per row: its statistics connection closed for good, or kept open and
// silent for good, early (0.3 s, within the client's warm-up), mid-stage
// (1.5 s) or near the end (3.3 s) of the 4 s upload; or it never answers
// an UPLOAD at all, which the requests, larger than the link carries in
// the stage, never wait for. The
// figure must then agree with a run against server 1, which has no fault,
// and cover the whole stage, never the server's last reading frozen where
// it stopped. A lost measurement is said on the log.
struct UploadStatsFault {
    const char* name;
    std::vector<std::string> flags;
    const char* logEvent; // a record of server 2's log that shows the fault
    const char* logKey;
    bool warns;
};

std::ostream& operator<<(std::ostream& out, const UploadStatsFault& fault) { return out << fault.name; }

class UploadStatsFaults : public testing::TestWithParam<UploadStatsFault> {};

TEST_P(UploadStatsFaults, LeaveTheUploadFigureAtTheLinksOverTheWholeStage)
{
    const UploadStatsFault& fault = GetParam();
    E2e::ShapedWorld world(hundredMegabits(), {{}, fault.flags},
                           document("[" + server(1, 8081) + "," + server(2, 8082) + "]",
                                    R"("download":{"testDurationSeconds":1},)"));
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    // As above, a busy machine can put one run a few per cent high: the
    // figures must agree in one of three pairs of runs; every run with the
    // fault must cover the whole stage.
    double kept = 0;
    double lost = 0;
    std::string warnings;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const TestSupport::RunResult keptRun = world.kestrun({"-s", "1", "-f", "json"});
        const TestSupport::RunResult lostRun = world.kestrun({"-s", "2", "-f", "json", "-v"});
        ASSERT_EQ(keptRun.exitStatus, 0) << keptRun.err;
        ASSERT_EQ(lostRun.exitStatus, 0) << lostRun.err;
        warnings = lostRun.err;
        const boost::json::object keptResult = E2e::ShapedWorld::result(keptRun);
        const boost::json::object lostResult = E2e::ShapedWorld::result(lostRun);
        ASSERT_TRUE(lostResult.contains("upload")) << lostRun.out;
        const int64_t elapsedMs = lostResult.at("upload").at("elapsed").to_number<int64_t>();
        EXPECT_GE(elapsedMs, Seconds * 1000 - 100) << "the figure covers the whole stage";
        EXPECT_LE(elapsedMs, Seconds * 1000 + 1000);
        kept = E2e::bitsPerSecond(keptResult, "upload");
        lost = E2e::bitsPerSecond(lostResult, "upload");
        std::printf("%s: upload %.1f Mbit/s without the fault, %.1f Mbit/s with it over %lld ms\n", fault.name,
                    kept / 1e6, lost / 1e6, static_cast<long long>(elapsedMs));
        if (within(lost, kept, 0.05))
            break;
    }
    EXPECT_TRUE(within(lost, kept, 0.05)) << lost << " against " << kept;
    if (fault.warns) {
        EXPECT_NE(warnings.find("Server upload statistics"), std::string::npos) << warnings;
    }

    int seen = 0;
    for (const auto& record : world.serverLog(8082))
        if (record.contains(fault.logKey) && record.at(fault.logKey) == fault.logEvent)
            ++seen;
    EXPECT_GE(seen, 1) << "server 2 never showed " << fault.logEvent;
}

INSTANTIATE_TEST_SUITE_P(
    ShapedLinkFigures, UploadStatsFaults,
    testing::Values(UploadStatsFault{"ClosedEarly", {"--cut-upload-stats-ms", "300"}, "upload-stats-cut", "end", true},
                    UploadStatsFault{"ClosedMidStage", {"--cut-upload-stats-ms", "1500"}, "upload-stats-cut", "end",
                                     true},
                    UploadStatsFault{"SilentEarly",
                                     {"--silence-upload-stats-ms", "300"},
                                     "upload-stats-silenced",
                                     "event",
                                     true},
                    UploadStatsFault{"SilentMidStage",
                                     {"--silence-upload-stats-ms", "1500"},
                                     "upload-stats-silenced",
                                     "event",
                                     true},
                    // Its last count then comes most of a second before the
                    // end: too old to be the figure of the stage.
                    UploadStatsFault{"SilentNearTheEnd",
                                     {"--silence-upload-stats-ms", "3300"},
                                     "upload-stats-silenced",
                                     "event",
                                     true},
                    UploadStatsFault{"UploadNeverAnswered", {"--stall", "UPLOAD"}, "connection", "event", false},
                    // A relay that doubles the server's counts: a figure
                    // above what the client sent is no measurement.
                    UploadStatsFault{"CountsAboveWhatWasSent",
                                     {"--overcount-upload-stats", "2"},
                                     "upload-stats-overcounted",
                                     "event",
                                     true}),
    [](const testing::TestParamInfo<UploadStatsFault>& info) { return std::string(info.param.name); });

} // namespace
