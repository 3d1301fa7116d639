// Latency under load and the end of an early-stopped transfer, through the
// real kestrun binary against the real test server: the extra PING
// connection each transfer opens (seen in the server's own log), and the
// completion of a transfer that the stable-stop rule ended early.
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <regex>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace E2e;

// The shared document with further members of "suite.global" and of
// "suite.testStage".
std::string documentWith(const std::string& global, const std::string& testStage = "")
{
    std::string text = document(serverList(1));
    for (const auto& [anchor, members] : {std::pair<std::string, std::string>{R"("global":{)", global},
                                          std::pair<std::string, std::string>{R"("testStage":{)", testStage}})
        if (!members.empty())
            text.insert(text.find(anchor) + anchor.size(), members + ",");
    return text;
}

// The JSON lines of standard output whose "type" is the given one.
std::vector<boost::json::object> events(const std::string& out, const std::string& type)
{
    std::vector<boost::json::object> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] != '{')
            continue;
        boost::json::object event = boost::json::parse(line).as_object();
        if (event.contains("type") && event.at("type") == type.c_str())
            found.push_back(event);
    }
    return found;
}

// The server's view of the pause between the download and the upload:
// from the last download connection's end to the first upload
// connection's start, in milliseconds.
int64_t pauseBetweenTransfers(const Outcome& o)
{
    int64_t downloadEnd = 0;
    int64_t uploadStart = INT64_MAX;
    for (const auto& connection : o.connections(8081)) {
        if (connection.at("downloadBytes").to_number<int64_t>() > 0)
            downloadEnd = std::max(downloadEnd, connection.at("endUs").to_number<int64_t>());
        if (connection.at("uploadBytes").to_number<int64_t>() > 0)
            uploadStart = std::min(uploadStart, connection.at("startUs").to_number<int64_t>());
    }
    return (uploadStart - downloadEnd) / 1000;
}

// Each transfer opens one more connection that only greets and pings; the
// run is otherwise unchanged: status 0, not a word of warning (the upload
// figure's own judgement aside, which a busy machine can bring about), and
// no output format prints the measurements.
TEST_F(NamespacedRun, LoadedLatencyAddsOnePingConnectionPerTransfer)
{
    Scenario s{"", 200, documentWith(R"("loadedLatency":{"enableTcp":true})"), "",
               {"--ping-delay-ms 10 --rate-mbit 100"}, {"-s", "11", "-f", "json", "-v"}, Ca::Trusted, 0, {}, {}};
    // A saving service that answers, so that a warning can only come from
    // the loaded-latency connections.
    s.routes["/api/embed/api.php"] =
        boost::json::object{{"status", 200}, {"content_type", "text/plain"}, {"body", "resultid=7"}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    // The JSON writer gives log records as JSON on standard error.
    EXPECT_EQ(warningsBesideTheUploadFigure(o), "") << o.err;
    EXPECT_EQ(o.run.out.find("loadedLatency"), std::string::npos) << o.run.out;
    EXPECT_GT(o.result().at("download").at("bandwidth").to_number<double>(), 0.0);

    int pingOnly = 0;
    for (const auto& connection : o.connections(8081)) {
        const auto& commands = connection.at("commands").as_object();
        if (commands.size() != 2 || !commands.contains("HI") || !commands.contains("PING"))
            continue;
        ++pingOnly;
        EXPECT_EQ(commands.at("HI"), 1);
        // About 20 a second for a 3-second transfer.
        EXPECT_GE(commands.at("PING").to_number<int64_t>(), 25) << boost::json::serialize(connection);
    }
    EXPECT_EQ(pingOnly, 2) << "one beside the download, one beside the upload";
}

struct StableStopCase {
    std::string format;
    std::string smoothing; // the end of the smoother's line at -vv
};

std::ostream& operator<<(std::ostream& os, const StableStopCase& c) { return os << c.format; }

class StableStopRun : public NamespacedRun, public ::testing::WithParamInterface<StableStopCase> {};

// A download paced at a steady 200 Mbit/s settles early and the stable-stop
// rule ends it. Its completion still says progress 1 with the true speed;
// the human-readable bar is animated to full in one second (60 updates),
// every other format gets the completion at once.
TEST_P(StableStopRun, CompletesAtFullProgress)
{
    const StableStopCase& c = GetParam();
    const Scenario s{"", 200, documentWith(R"("dynamic":{"stableStop":{"isEnabled":true}})",
                                                   R"("download":{"testDurationSeconds":15})"), "",
                     {"--rate-mbit 200"}, {"-s", "11", "-f", c.format, "-vv"}, Ca::Trusted, 0, {}, {}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;

    static const std::regex smoothed(
        R"(Smoothing graph for test with (0\.\d{3}) progress, with duration of (\d+ ms in \d+ updates))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, smoothed)) << "the download did not stop early:\n" << o.err;
    EXPECT_EQ(m[2].str(), c.smoothing) << m[0];

    if (c.format == "jsonl") {
        const auto downloads = events(o.run.out, "download");
        ASSERT_FALSE(downloads.empty());
        const auto& completion = downloads.back().at("download").as_object();
        EXPECT_EQ(completion.at("progress").to_number<double>(), 1.0);
        EXPECT_EQ(completion.at("bandwidth"), o.result().at("download").at("bandwidth"));
        // Two connections paced at 200 Mbit/s: 50,000,000 bytes/s.
        EXPECT_NEAR(completion.at("bandwidth").to_number<double>(), 50e6, 50e6 * 0.1);
        for (const auto& event : downloads)
            EXPECT_LE(event.at("download").at("progress").to_number<double>(), 1.0);
    }
    // The upload starts once the animation of the download's end is over;
    // without one, at once.
    const int64_t pause = pauseBetweenTransfers(o);
    if (c.format == "human-readable") {
        EXPECT_GE(pause, 950);
        EXPECT_LT(pause, 3000);
    } else {
        EXPECT_LT(pause, 700);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, StableStopRun,
                         ::testing::Values(StableStopCase{"jsonl", "0 ms in 0 updates"},
                                           StableStopCase{"human-readable", "1000 ms in 60 updates"}),
                         [](const auto& info) {
                             return info.param.format == "jsonl" ? std::string("jsonl") : std::string("humanreadable");
                         });

} // namespace
