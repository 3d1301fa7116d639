// A whole run against a server that adds a line of its own to replies: the
// greeting alone (in the same segment, so that the line waits behind it for
// the next read), every exchange of the line protocol, and every exchange
// with each reply split in two a pause apart. A reply taken for a later
// request's would shift every exchange after it by one: pings timed by the
// reply before theirs, the address from the wrong line, loss counts from
// the query before. Every figure must come out as against a server that
// adds nothing, judged by the server's own knobs and log.
#include "e2e/Figures.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace E2e;

struct Row {
    const char* name;
    const char* flags;
    double minLatencyMs; // the server's delay before each PING reply
};

class PairedReplies : public NamespacedRun, public ::testing::WithParamInterface<Row> {};

TEST_P(PairedReplies, EveryRequestGetsItsOwnReply)
{
    const Row& row = GetParam();
    // Two connections paced to 100 Mbit/s each; one loss datagram in 50 dropped.
    Scenario s{"", 200, lossDocument(), "",
               {std::string("--ping-delay-ms 20 --rate-mbit 100 --drop-every 50 ") + row.flags},
               {"-s", "11", "-f", "json", "-v"}, Ca::Trusted, 0, {}, {}};
    const PacedRun paced = runPaced(s, "json", 25e6, 0.05, row.minLatencyMs + 20.0);
    const Outcome& o = paced.outcome;
    const Figures& f = paced.figures;
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    for (const char* fault : {"Protocol error", "PLOSS response", "Failed parse ip response"})
        EXPECT_EQ(o.run.err.find(fault), std::string::npos) << o.run.err;

    // No PING is answered before the server's delay; one timed by the
    // reply before its own would take a fraction of a millisecond.
    EXPECT_GE(f.latencyMs, row.minLatencyMs);
    EXPECT_LT(f.latencyMs, row.minLatencyMs + 20.0) << "earlier tries:" << paced.misses;
    EXPECT_EQ(o.result().at("interface").at("externalIp"), "127.0.0.1") << "the GETIP reply";

    EXPECT_NEAR(f.downloadBytesPerSecond, 25e6, 25e6 * 0.05) << "earlier tries (bytes/s):" << paced.misses;
    ASSERT_TRUE(f.uploadBytes);
    EXPECT_GT(f.uploadBytesPerSecond, 0.0);
    EXPECT_GT(*f.uploadBytes, 0);
    EXPECT_LE(*f.uploadBytes, o.total(8081, "uploadBytes"));

    // The counts of the last query, not of the one before it: those fall
    // behind what was sent by the datagrams of half a second.
    ASSERT_TRUE(f.packetLoss) << o.run.out;
    EXPECT_NEAR(*f.packetLoss, 2.0, 100.0 / 300);

    bool sawStats = false, sawUploadReply = false;
    for (const auto& connection : o.connections(8081)) {
        const auto& commands = connection.at("commands").as_object();
        EXPECT_FALSE(commands.contains("?")) << boost::json::serialize(connection);
        sawStats = sawStats || commands.contains("UPLOAD_STATS");
        if (const auto* uploads = commands.if_contains("UPLOAD"))
            sawUploadReply = sawUploadReply || uploads->to_number<int64_t>() > 1;
    }
    EXPECT_TRUE(sawStats);
    EXPECT_TRUE(sawUploadReply) << "a second UPLOAD on a connection follows the first one's reply";
}

const char* const EveryExchange = "--extra-line HI,CAPABILITIES,GETIP,PING,UPLOAD,UPLOAD_STATS,INITPLOSS,ME,PLOSS";

INSTANTIATE_TEST_SUITE_P(
    Lines, PairedReplies,
    ::testing::Values(Row{"WithTheGreeting", "--extra-line HI", 20.0}, Row{"WithEveryReply", EveryExchange, 20.0},
                      // Reply and added line are split as one: a PONG is
                      // whole in the first half, the added line is cut, and
                      // its rest comes 15 ms later, while the next request
                      // waits for its reply.
                      Row{"WithEveryReplySplitInTwo",
                          "--extra-line HI,CAPABILITIES,GETIP,PING,UPLOAD,UPLOAD_STATS,INITPLOSS,ME,PLOSS "
                          "--split-replies-ms 15",
                          20.0},
                      // Replies in the server's own words: the stamp alone,
                      // or a word that carries none (answering in turn).
                      Row{"InOtherWords", "--ping-reply {stamp}", 20.0}, Row{"InAWordOfItsOwn", "--ping-reply OK", 20.0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
