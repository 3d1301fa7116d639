// The upload's figure is the server's own measurement by default. Over a
// link the kernel shapes (tbf on both ends of a veth pair), whose rate sets
// the most its payload can carry, the figure that stands must never exceed
// what the link carried: the server's figure stands only where it agrees
// with what the client's kernel saw acknowledged over the same time, and
// over the stage's time; otherwise the client's own count stands, with a
// warning. A healthy server's figure stands, without one.
#include "common/Tries.h"
#include "e2e/ShapedWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using TestSupport::ShapedLink;

// Payload over the link's bytes: 1,448 of each 1,514-byte frame tbf counts
// (TCP with timestamps over Ethernet framing).
constexpr double PayloadShare = 1448.0 / 1514.0;

struct LinkRow {
    const char* name;
    const char* rate;     // tbf's
    double bitsPerSecond; // the same, as a number
    const char* burst;
    int seconds; // the upload stage's
    int connections;
    std::vector<std::string> clientSysctls;
};

std::ostream& operator<<(std::ostream& out, const LinkRow& row) { return out << row.name; }

ShapedLink::Shape shapeOf(const LinkRow& row)
{
    ShapedLink::Shape shape;
    shape.rate = row.rate;
    shape.burst = row.burst;
    shape.clientSysctls = row.clientSysctls;
    if (row.bitsPerSecond < 5e6)
        shape.latency = "200ms";
    return shape;
}

std::string documentFor(const LinkRow& row)
{
    return R"({"app":{"ispName":"Shaped link"},"suite":{"global":{"engine":{"testDurationSeconds":)" +
           std::to_string(row.seconds) + R"(,"threadCount":)" + std::to_string(row.connections) +
           R"(}},"testStage":{"download":{"testDurationSeconds":1},"latency":{"pingCount":5},)" +
           R"("serverSelection":{"pingCount":3}}},"servers":[{"id":1,"host":"ts-one.kestrun.example:8081",)" +
           R"("name":"Lab","sponsor":"Shaped one","country":"Lab"}]})";
}

// The most the link's payload can carry over the stage's figure: its rate,
// and the bucket's burst once within the best half of the stage that the
// figure is taken from.
double ceilingOf(const LinkRow& row, double seconds)
{
    const double burstBits = std::stod(row.burst) * 1024 * 8;
    return PayloadShare * row.bitsPerSecond + burstBits / std::max(seconds / 2, 0.5);
}

struct UploadRun {
    double figure = 0; // bits per second
    double seconds = 0;
    bool refused = false; // warned that the server's figure does not stand
    std::string why;      // empty when it ran to its end with status 0
};

UploadRun uploadOnce(const E2e::ShapedWorld& world)
{
    UploadRun run;
    const TestSupport::RunResult result = world.kestrun({"-s", "1", "-f", "json", "-v", "-v"}, 180000);
    {
        const auto at = result.err.find("Upload by the server");
        if (at != std::string::npos)
            std::printf("  %s\n", result.err.substr(at, result.err.find('\n', at) - at).c_str());
    }
    if (result.exitStatus != 0) {
        run.why = "status " + std::to_string(result.exitStatus) + ": " + result.err;
        return run;
    }
    const boost::json::object figures = E2e::ShapedWorld::result(result);
    const boost::json::value* upload = figures.if_contains("upload");
    if (!upload || !upload->is_object()) {
        run.why = "no upload figure: " + result.out;
        return run;
    }
    run.figure = E2e::bitsPerSecond(figures, "upload");
    run.seconds = upload->at("elapsed").to_number<double>() / 1000.0;
    run.refused = result.err.find("Server upload statistics") != std::string::npos;
    return run;
}

// A relay that doubles the server's counts, with 16 MB send buffers. Main
// compared the counts only with the bytes written, which such buffers hold
// far more of than the link delivered: 191.5 Mbit/s was accepted on a 100
// Mbit/s link, 19.18 on a 10 Mbit/s one. Every run must refuse the doubled
// figure, say so, and give the client's count, never above the link; a busy
// machine can starve a run's senders, so one of the runs must come within
// 85 % of the link.
class DoublingServer : public testing::TestWithParam<LinkRow> {};

TEST_P(DoublingServer, IsRefusedForTheClientsCountOfTheLink)
{
    const LinkRow& row = GetParam();
    E2e::ShapedWorld world(shapeOf(row), {{"--overcount-upload-stats", "2"}}, documentFor(row));
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    bool nearTheLink = false;
    for (int i = 0; i < 3; ++i) {
        const UploadRun run = uploadOnce(world);
        ASSERT_EQ(run.why, "");
        const double ceiling = ceilingOf(row, run.seconds);
        std::printf("%s: upload %.2f Mbit/s over %.2f s (ceiling %.2f), %s\n", row.name, run.figure / 1e6,
                    run.seconds, ceiling / 1e6, run.refused ? "refused" : "not refused");
        EXPECT_TRUE(run.refused) << "run " << i + 1 << ": the doubled figure was not refused";
        EXPECT_LE(run.figure, ceiling) << "run " << i + 1;
        nearTheLink = nearTheLink || run.figure >= 0.85 * PayloadShare * row.bitsPerSecond;
    }
    EXPECT_TRUE(nearTheLink) << "no run came near the link";

    int doubled = 0;
    for (const auto& record : world.serverLog(8081))
        doubled += record.contains("event") && record.at("event") == "upload-stats-overcounted";
    EXPECT_GE(doubled, 1) << "the server never doubled a count";
}

INSTANTIATE_TEST_SUITE_P(
    ServerUploadFigures, DoublingServer,
    testing::Values(LinkRow{"LargeSendBuffersFourConnections", "100mbit", 100e6, "256kb", 4, 4,
                            {"net.ipv4.tcp_wmem=4096 16777216 16777216"}},
                    LinkRow{"TenMegabitsLongStage", "10mbit", 10e6, "64kb", 15, 2,
                            {"net.ipv4.tcp_wmem=4096 16777216 16777216"}}),
    [](const testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

// A server that counts what arrived, from a slow link with a short stage
// to a fast one and a long stage: its figure stands (no refusal is said)
// and lies within the link.
class HealthyServer : public testing::TestWithParam<LinkRow> {};

TEST_P(HealthyServer, FigureStandsWithinTheLink)
{
    const LinkRow& row = GetParam();
    E2e::ShapedWorld world(shapeOf(row), {{}}, documentFor(row));
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    const std::string misses = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
        const UploadRun run = uploadOnce(world);
        if (!run.why.empty())
            return run.why;
        const double ceiling = ceilingOf(row, run.seconds);
        std::printf("%s: upload %.2f Mbit/s over %.2f s (ceiling %.2f), %s\n", row.name, run.figure / 1e6,
                    run.seconds, ceiling / 1e6, run.refused ? "refused" : "not refused");
        if (run.refused)
            return "a healthy server's figure was refused";
        if (run.figure > 1.03 * ceiling || run.figure < 0.8 * PayloadShare * row.bitsPerSecond)
            return std::to_string(run.figure / 1e6) + " Mbit/s against a ceiling of " +
                   std::to_string(ceiling / 1e6);
        return "";
    });
    EXPECT_EQ(misses, "");
}

INSTANTIATE_TEST_SUITE_P(ServerUploadFigures, HealthyServer,
                         testing::Values(LinkRow{"HundredMegabits", "100mbit", 100e6, "256kb", 4, 2, {}},
                                         LinkRow{"TenMegabitsLongStage", "10mbit", 10e6, "64kb", 15, 2, {}},
                                         LinkRow{"OneGigabit", "1gbit", 1e9, "1024kb", 4, 4, {}}),
                         [](const testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

// 1 Mbit/s and one-second stages, statistics on: the statistics connection
// is greeted through the queue the upload fills (400 ms deep here), and its
// count can begin most of the stage late. Taken for the whole stage, the
// rate of its last 600 ms read up to 1.27 Mbit/s on a link whose payload
// carries 0.956, and its estimate over a few samples up to 1.45. Every
// run's figure must cover the stage, and a server figure that stands may
// read no more than 3 % above the link's ceiling (its rate and its bucket's
// burst over the stage). A refused one leaves the client's own count, which
// over so short a stage reads up to 7 % above it. No figure may read below
// 70 % of the payload's rate either: the server reads bytes in order only,
// and behind a loss in the queue it read 0.59 Mbit/s (55 % of what its
// kernel had acknowledged) by the stage's end, a figure that had stood.
TEST(ServerUploadFigures, SlowLinkShortStageNeverExceedsTheLink)
{
    const LinkRow row{"OneMegabit", "1mbit", 1e6, "16kb", 1, 2, {}};
    ShapedLink::Shape shape = shapeOf(row);
    shape.latency = "400ms";
    E2e::ShapedWorld world(shape, {{}}, documentFor(row));
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    constexpr int Runs = 12;
    int stood = 0;
    for (int i = 0; i < Runs; ++i) {
        const UploadRun run = uploadOnce(world);
        ASSERT_EQ(run.why, "");
        const double ceiling = ceilingOf(row, row.seconds);
        std::printf("run %d: upload %.3f Mbit/s over %.2f s (ceiling %.3f), %s\n", i + 1, run.figure / 1e6,
                    run.seconds, ceiling / 1e6, run.refused ? "refused" : "not refused");
        stood += !run.refused;
        // A server's count may begin up to a tenth of the client's measuring
        // time late; the client's own begins after its warm-up.
        EXPECT_GE(run.seconds, 0.85 * row.seconds) << "run " << i + 1 << ": a figure of part of the stage";
        EXPECT_LE(run.figure, (run.refused ? 1.10 : 1.03) * ceiling) << "run " << i + 1;
        EXPECT_GE(run.figure, 0.7 * PayloadShare * row.bitsPerSecond) << "run " << i + 1;
    }
    std::printf("the server's figure stood in %d of %d runs\n", stood, Runs);
}

} // namespace
