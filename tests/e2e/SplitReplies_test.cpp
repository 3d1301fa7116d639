// A whole run against a server that writes every reply in two pieces a pause
// apart, as a slow or segmenting path may deliver it: the greeting, the
// capabilities, GETIP, every PING, UPLOAD and UPLOAD_STATS line, INITPLOSS
// and PLOSS. Every figure must come out as over a path that keeps replies
// whole, checked against the test server's knobs and its own log.
#include "e2e/Figures.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace E2e;

TEST_F(NamespacedRun, RepliesSplitInTwoGiveEveryFigure)
{
    // 20 ms before each PING reply, then its two halves 15 ms apart; two
    // connections paced to 100 Mbit/s each; one loss datagram in 50 dropped.
    Scenario s{"", 200, lossDocument(), "",
               {"--ping-delay-ms 20 --rate-mbit 100 --drop-every 50 --split-replies-ms 15"},
               {"-s", "11", "-f", "json", "-v"}, Ca::Trusted, 0, {}, {}};
    const PacedRun paced = runPaced(s, "json", 25e6, 0.05, 55.0);
    const Outcome& o = paced.outcome;
    const Figures& f = paced.figures;
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_EQ(o.run.err.find("Protocol error"), std::string::npos) << o.run.err;
    EXPECT_EQ(o.run.out.find("Protocol error"), std::string::npos) << o.run.out;

    // A PING is answered only when its second half has come: 20 + 15 ms
    // (and a stall or two of a busy machine in the mean of five). Timing the
    // first half would give 20, a reply shifted by one about twice 35.
    EXPECT_GE(f.latencyMs, 35.0);
    EXPECT_LT(f.latencyMs, 55.0) << "earlier tries:" << paced.misses;
    EXPECT_GE(f.jitterMs, 0.0);
    EXPECT_EQ(o.result().at("interface").at("externalIp"), "127.0.0.1") << "the GETIP reply";

    EXPECT_NEAR(f.downloadBytesPerSecond, 25e6, 25e6 * 0.05) << "earlier tries (bytes/s):" << paced.misses;
    ASSERT_TRUE(f.downloadBytes && f.uploadBytes);
    EXPECT_GT(*f.downloadBytes, 0);
    EXPECT_LE(*f.downloadBytes, o.total(8081, "downloadBytes"));
    EXPECT_GT(f.uploadBytesPerSecond, 0.0);
    EXPECT_GT(*f.uploadBytes, 0);
    EXPECT_LE(*f.uploadBytes, o.total(8081, "uploadBytes"));

    ASSERT_TRUE(f.packetLoss) << o.run.out;
    EXPECT_NEAR(*f.packetLoss, 2.0, 100.0 / 300);

    // The server saw every kind of exchange, and no line it could not read
    // (a client that took half a reply for a whole one soon sends garbage
    // or gives up on the connection).
    bool sawStats = false, sawLoss = false, sawUploadReply = false;
    for (const auto& connection : o.connections(8081)) {
        const auto& commands = connection.at("commands").as_object();
        EXPECT_FALSE(commands.contains("?")) << boost::json::serialize(connection);
        // (Connections that only probe the server's address say nothing.)
        EXPECT_TRUE(commands.empty() || connection.at("mode") != "none") << boost::json::serialize(connection);
        sawStats = sawStats || commands.contains("UPLOAD_STATS");
        sawLoss = sawLoss || commands.contains("PLOSS");
        if (const auto* uploads = commands.if_contains("UPLOAD"))
            sawUploadReply = sawUploadReply || uploads->to_number<int64_t>() > 1;
    }
    EXPECT_TRUE(sawStats);
    EXPECT_TRUE(sawLoss);
    EXPECT_TRUE(sawUploadReply) << "a second UPLOAD on a connection follows the first one's reply";
}

} // namespace
