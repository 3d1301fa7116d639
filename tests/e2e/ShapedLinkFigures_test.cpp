// kestrun's transfer figures over a link the kernel shapes (tbf, 100 Mbit/s,
// on both ends of a veth pair), against a ground truth the project did not
// write: iperf3 on the same link. The display interval must not move them,
// and neither may a server measurement lost half-way through an upload.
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
                    UploadStatsFault{"UploadNeverAnswered", {"--stall", "UPLOAD"}, "connection", "event", false}),
    [](const testing::TestParamInfo<UploadStatsFault>& info) { return std::string(info.param.name); });

} // namespace
