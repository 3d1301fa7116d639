// UPLOAD_STATS reports one client's upload bytes as the server received
// them, grouped by client id, numbered, and resumable after an index.
#include "common/ServerProcess.h"
#include "testserver/ProtocolClient.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

using namespace TestServerSupport;

namespace {

struct Stat {
    int64_t bytes, elapsedMs, index;
};

std::optional<Stat> nextStat(Session& session)
{
    auto line = session.receive(2000);
    if (!line) return std::nullopt;
    const auto value = boost::json::parse(*line).as_object();
    EXPECT_EQ(value.at("t").as_string(), "u");
    return Stat{value.at("b").as_int64(), value.at("e").as_int64(), value.at("i").as_int64()};
}

void upload(Session& session, int64_t size)
{
    const std::string line = session.codec().encode("UPLOAD " + std::to_string(size) + " 15000 16");
    ASSERT_TRUE(session.client().sendRaw(line + std::string(size_t(size) - line.size(), 'p')));
    ASSERT_EQ(session.receive().value_or("").rfind("OK", 0), 0u);
}

// Client "uploader" asks for its statistics, then uploads 400000 bytes in
// two requests.
void askThenUploadTwice(Session& stats, Session& uploader)
{
    EXPECT_EQ(stats.ask("UPLOAD_STATS 15000 20 0"), "OK UPLOAD_STATS");
    upload(uploader, 200000);
    upload(uploader, 200000);
}

TEST(TestServerUploadStats, ReportsThisClientsBytesAndResumesAfterAnIndex)
{
    ServerProcess server;
    Session stats(server.port(), Mode::Aes, "uploader");
    EXPECT_EQ(stats.ask("UPLOAD_STATS 15000 20 0"), "OK UPLOAD_STATS");
    // No line before the first upload byte; another client's upload does
    // not count for this one.
    Session stranger(server.port(), Mode::Plain, "stranger");
    upload(stranger, 500000);
    EXPECT_FALSE(stats.receive(150).has_value());

    Session first(server.port(), Mode::Aes, "uploader");
    Session second(server.port(), Mode::Rotation, "uploader", 4);
    upload(first, 200000);  // its first bytes mark the start
    upload(second, 300000);
    upload(first, 100000);
    std::optional<Stat> stat;
    int64_t lastIndex = 0;
    int64_t previousBytes = 0;
    for (int i = 0; i < 200; ++i) {
        stat = nextStat(stats);
        ASSERT_TRUE(stat);
        EXPECT_EQ(stat->index, lastIndex + 1);
        EXPECT_GE(stat->bytes, previousBytes);
        EXPECT_GE(stat->elapsedMs, 1);
        lastIndex = stat->index;
        previousBytes = stat->bytes;
        if (stat->bytes >= 400000) break;
    }
    stats.client().closeNow();

    // A reconnect resumes the numbering after the given index and continues
    // the same series. No upload runs any more, so its lines hold the final
    // count: everything after the very first received chunk, nothing of the
    // stranger's bytes.
    Session resumed(server.port(), Mode::Aes, "uploader");
    EXPECT_EQ(resumed.ask("UPLOAD_STATS 15000 20 " + std::to_string(lastIndex)), "OK UPLOAD_STATS");
    const auto settled = nextStat(resumed);
    const auto later = nextStat(resumed);
    ASSERT_TRUE(settled && later);
    EXPECT_EQ(settled->index, lastIndex + 1);
    EXPECT_EQ(later->index, lastIndex + 2);
    EXPECT_EQ(settled->bytes, later->bytes);
    EXPECT_GE(settled->bytes, stat->bytes);
    EXPECT_GE(settled->bytes, 400000);
    EXPECT_LT(settled->bytes, 600000);
    EXPECT_GT(later->elapsedMs, stat->elapsedMs);
}

TEST(TestServerUploadStats, CutStatisticsStayLostForTheirClient)
{
    ServerProcess server({"--cut-upload-stats-ms", "300"});
    Session stats(server.port(), Mode::Aes, "uploader");
    Session uploader(server.port(), Mode::Plain, "uploader");
    askThenUploadTwice(stats, uploader);
    EXPECT_TRUE(nextStat(stats));
    EXPECT_TRUE(stats.client().waitClosed(2000));
    const auto cut = server.findRecord("connection", "end", "upload-stats-cut");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->at("clientId").as_string(), "uploader");

    // Neither a resumed nor a new series for that client; another client's are served.
    Session again(server.port(), Mode::Aes, "uploader");
    EXPECT_EQ(again.ask("UPLOAD_STATS 15000 20 1"), "ERROR upload statistics were cut by configuration");
    EXPECT_EQ(again.ask("UPLOAD_STATS 15000 20 0"), "ERROR upload statistics were cut by configuration");
    Session other(server.port(), Mode::Plain, "other");
    EXPECT_EQ(other.ask("UPLOAD_STATS 15000 20 0"), "OK UPLOAD_STATS");
}

// A silenced measurement keeps its connection open and reports nothing
// more, however the upload goes on, and so do the client's later requests.
TEST(TestServerUploadStats, SilencedStatisticsStayOpenAndSayNothingForTheirClient)
{
    ServerProcess server({"--silence-upload-stats-ms", "300"});
    Session stats(server.port(), Mode::Aes, "uploader");
    Session uploader(server.port(), Mode::Plain, "uploader");
    askThenUploadTwice(stats, uploader);
    EXPECT_TRUE(nextStat(stats));
    const auto silenced = server.findRecord("upload-stats-silenced", "clientId", "uploader");
    ASSERT_TRUE(silenced);
    while (stats.receive(100)) {
        // lines sent before the silence began
    }
    upload(uploader, 200000);
    EXPECT_FALSE(stats.receive(500).has_value());
    EXPECT_FALSE(stats.client().waitClosed(100)) << "the connection stays open";

    Session again(server.port(), Mode::Aes, "uploader");
    EXPECT_EQ(again.ask("UPLOAD_STATS 15000 20 1"), "OK UPLOAD_STATS");
    upload(uploader, 200000);
    EXPECT_FALSE(again.receive(500).has_value());
    Session other(server.port(), Mode::Plain, "other");
    EXPECT_EQ(other.ask("UPLOAD_STATS 15000 20 0"), "OK UPLOAD_STATS");
    Session otherUploader(server.port(), Mode::Plain, "other");
    upload(otherUploader, 200000);
    upload(otherUploader, 200000);
    EXPECT_TRUE(nextStat(other));
}

// As a relay that multiplies the counts would: the lines claim more than
// the client ever sent, once per connection said in the log.
TEST(TestServerUploadStats, OvercountedStatisticsClaimAMultipleOfWhatArrived)
{
    ServerProcess server({"--overcount-upload-stats", "2"});
    Session stats(server.port(), Mode::Aes, "uploader");
    Session uploader(server.port(), Mode::Plain, "uploader");
    askThenUploadTwice(stats, uploader);
    std::optional<Stat> stat;
    for (int i = 0; i < 200 && (!stat || stat->bytes <= 400000); ++i) {
        stat = nextStat(stats);
        ASSERT_TRUE(stat);
        EXPECT_EQ(stat->bytes % 2, 0);
    }
    EXPECT_GT(stat->bytes, 400000) << "more than the 400000 bytes sent";
    EXPECT_LT(stat->bytes, 800000);
    const auto said = server.findRecord("upload-stats-overcounted", "clientId", "uploader");
    ASSERT_TRUE(said);
    EXPECT_EQ(said->at("factor").as_int64(), 2);
}

} // namespace
