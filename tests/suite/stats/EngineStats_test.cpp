/*
 * Tests for the engine's statistics: per-connection byte samples, the aggregate that sums
 * connections per server, and SuiteStats, which gathers stage records, pings, CPU samples and
 * loaded latency into one JSON tree. Each test builds stats through the public calls and then
 * compares toJson output with exact text from compactJson. Member order, key names and number
 * formatting are therefore all part of what is checked. StatsTest owns its
 * AggregateConnectionStats through a shared_ptr, which newConnection needs.
 */
#include "suite/JsonWriter.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stats/AggregateConnectionStats.h"
#include "suite/stats/SuiteStats.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Avemo::EngineStats::AggregateConnectionStats;
using Avemo::EngineStats::ConnectionStats;
using Avemo::EngineStats::SuiteStats;

// The JSON text of a tree; wrapped first, since the writer cannot put an
// array at the top level.
std::string compactJson(const Avemo::JsonTree& tree)
{
    Avemo::JsonTree wrapper;
    wrapper.add_child("v", tree);
    const std::string text = Avemo::jsonText(wrapper, false);
    const std::string prefix = "{\"v\":";
    // For the array [1] the writer gives {"v":[1]} and a newline, 10 characters; substr(5, 10 - 5
    // - 2) leaves the 3 characters "[1]".
    return text.substr(prefix.size(), text.size() - prefix.size() - 2); // and "}\n"
}

// Port 8080 is fixed here, so every expected server and connection JSON below carries "port":8080.
Avemo::ServerEntry server(int32_t id, const std::string& host)
{
    Avemo::ServerEntry entry;
    entry.id = id;
    entry.host = host;
    entry.port = 8080;
    return entry;
}

class StatsTest : public testing::Test {
protected:
    boost::shared_ptr<Avemo::Posix::ThreadFactory> threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    boost::shared_ptr<AggregateConnectionStats> aggregate = boost::make_shared<AggregateConnectionStats>(threads);

    // A negative byte count adds no sample, while 0 adds a sample that moves nothing. openedAt 10
    // and closedAt 20 are the values the expected connection JSON repeats.
    boost::shared_ptr<ConnectionStats> connection(int32_t serverId, int64_t bytes, bool close)
    {
        auto c = aggregate->newConnection();
        c->setServer(server(serverId, "host" + std::to_string(serverId)));
        c->setOpenedAt(10);
        if (bytes >= 0)
            c->addSample(100000, bytes, false);
        if (close)
            c->setClosedAt(20);
        return c;
    }
};

// Seven calls of 10 bytes, 100,000 apart, against a 500,000 sampling interval. The struct sample
// holds bytes since the previous record (50 over 200,000..600,000), but the JSON pair holds the
// running total (60).
TEST_F(StatsTest, SamplesWaitForTheIntervalAndKeepEveryByte)
{
    auto c = aggregate->newConnection();
    for (int64_t t = 100000; t <= 700000; t += 100000)
        c->addSample(t, 10, false);
    const auto samples = c->samples();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].time, 100000); // the first call always records
    EXPECT_EQ(samples[0].bytes, 10);
    EXPECT_EQ(samples[1].time, 600000); // 500,000 after the first
    EXPECT_EQ(samples[1].bytes, 50);
    // The call at 700,000 waits for the next record but still counts.
    c->setClosedAt(800000);
    const auto tree = c->toJson();
    EXPECT_EQ(tree.get<int64_t>("bytes"), 70);
    EXPECT_EQ(compactJson(tree.get_child("samples")), R"([[10,100000],[60,600000]])");
    c->addSample(900000, 10, true); // closed: no more samples
    EXPECT_EQ(c->totalBytes(), 70);
}

// The single call at 16,666 is still recorded, so the connection and its server both report 700
// bytes.
TEST_F(StatsTest, ConnectionClosedWithinItsFirstIntervalIsKept)
{
    // Elapsed times start near 0, so the first call comes well inside the
    // first interval; its bytes must not vanish.
    auto c = aggregate->newConnection();
    c->setServer(server(7, "early"));
    c->addSample(16666, 700, false);
    c->setClosedAt(30);
    const auto tree = aggregate->toJson();
    ASSERT_EQ(tree.get_child("connections").size(), 1u);
    EXPECT_EQ(tree.get_child("connections").front().second.get<int64_t>("bytes"), 700);
    EXPECT_EQ(tree.get_child("servers").front().second.get<int64_t>("bytes"), 700);
}

// A later setClosedAt does not move a close time that is already set.
TEST_F(StatsTest, FirstCloseWins)
{
    auto c = aggregate->newConnection();
    c->setClosedAt(500);
    c->setClosedAt(900);
    EXPECT_EQ(c->closedAt(), 500);
}

// Server 9's connection is left out because it never closed, and server 4's because it moved 0
// bytes. That leaves three connections. Servers are listed by ascending id, and id 5 sums 1000 +
// 2500 = 3500. The servers key comes before connections.
TEST_F(StatsTest, AggregateKeepsClosedConnectionsWithBytesAndSumsPerServer)
{
    connection(5, 1000, true);
    connection(3, 400, true);
    connection(5, 2500, true);
    connection(9, 100, false); // never closed
    connection(4, 0, true);    // closed with nothing moved
    const auto tree = aggregate->toJson();
    EXPECT_EQ(compactJson(tree.get_child("servers")),
              R"([{"id":3,"hostname":"host3","port":8080,"bytes":400},)"
              R"({"id":5,"hostname":"host5","port":8080,"bytes":3500}])");
    ASSERT_EQ(tree.get_child("connections").size(), 3u);
    const auto& first = tree.get_child("connections").front().second;
    EXPECT_EQ(compactJson(first), R"({"serverId":5,"hostname":"host5","port":8080,"openedAt":10,)"
                                  R"("closedAt":20,"bytes":1000,"samples":[[1000,100000]]})");
    EXPECT_EQ(tree.front().first, "servers");
}

// The flag rises only for an id not seen before. Re-adding id 5 under another host keeps the first
// entry, and the list is ordered by id, so 2 comes before 5.
TEST_F(StatsTest, NewServerRaisesTheFlagOnce)
{
    EXPECT_FALSE(aggregate->newServerFlag());
    connection(5, 10, false);
    EXPECT_TRUE(aggregate->newServerFlag());
    aggregate->setNewServerFlag(false);
    aggregate->addServer(server(5, "again"));
    EXPECT_FALSE(aggregate->newServerFlag());
    aggregate->addServer(server(2, "other"));
    EXPECT_TRUE(aggregate->newServerFlag());
    const auto servers = aggregate->servers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].id, 2);
    EXPECT_EQ(servers[1].host, "host5"); // the first entry of an id stays
}

// An aggregate built on the stack, not owned by any shared_ptr, makes newConnection throw
// boost::bad_weak_ptr.
TEST_F(StatsTest, NewConnectionNeedsASharedOwner)
{
    AggregateConnectionStats unowned(threads);
    EXPECT_THROW(unowned.newConnection(), boost::bad_weak_ptr);
}

// Four workers each record 2000 one-byte samples while this thread keeps reading servers and
// clearing the flag. A total of exactly 8000 shows no byte was lost between the threads.
TEST_F(StatsTest, ConnectionsRecordWhileTheRunnerReadsServers)
{
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([this, w] {
            auto c = aggregate->newConnection();
            c->setServer(server(w, "h"));
            for (int64_t t = 1; t <= 2000; ++t)
                c->addSample(t * 1000, 1, false);
            c->setClosedAt(1);
        });
    }
    for (int i = 0; i < 200; ++i) {
        aggregate->servers();
        aggregate->setNewServerFlag(false);
    }
    for (auto& t : workers)
        t.join();
    const auto tree = aggregate->toJson();
    int64_t total = 0;
    for (const auto& s : tree.get_child("servers"))
        total += s.second.get<int64_t>("bytes");
    EXPECT_EQ(total, 4 * 2000);
}

// Stats are keyed by stage type number. A second stage of type 3 gets its own object, but
// stageStats(3) and the JSON keep only the first. Keys follow ascending type: 2 is latency, 3
// download, 4 upload. Pings go in as microseconds and come out as milliseconds, 15230 becoming
// 15.23.
TEST_F(StatsTest, SuiteStatsInTypeOrderFirstStageOfATypeOnly)
{
    SuiteStats suite(threads);
    auto upload = suite.createThroughputStats(4);
    auto latency = suite.createLatencyStats(2);
    auto download = suite.createThroughputStats(3);
    auto secondDownload = suite.createThroughputStats(3);
    EXPECT_NE(download, secondDownload);
    EXPECT_EQ(suite.stageStats(3), download);
    EXPECT_FALSE(suite.stageStats(5));

    latency->addPing(15230);
    latency->addPing(16000);
    auto c = secondDownload->newConnection();
    c->addSample(1, 99, false);
    c->setClosedAt(5);

    const auto tree = suite.toJson();
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"latency", "download", "upload"}));
    EXPECT_EQ(compactJson(tree.get_child("latency")), R"({"pings":[15.23,16]})");
    // The second download's connection is not in the first one's record.
    EXPECT_EQ(compactJson(tree.get_child("download")), R"({"connectionStats":{"servers":"","connections":""}})");
    EXPECT_EQ(tree.get_child("download").count("cpuMetrics"), 0u);
}

// CPU figures are written to six significant digits, 12.34567 becoming 12.3457. Fields never set
// are written as 0. Type 42 has no name and appears under the key "unknown".
TEST_F(StatsTest, CpuSamplesAppearOnlyWhenTaken)
{
    SuiteStats suite(threads);
    auto download = suite.createThroughputStats(3);
    suite.createThroughputStats(42);
    Avemo::CpuUsageSample sample;
    sample.timestamp = "t1";
    sample.total.total = 12.34567;
    sample.total.idle = 87.65433;
    sample.cores.resize(1);
    download->add(sample);
    const auto tree = suite.toJson();
    EXPECT_EQ(compactJson(tree.get_child("download.cpuMetrics")),
              R"([{"total":{"total":12.3457,"user":0,"nice":0,"system":0,"idle":87.6543,"iowait":0,)"
              R"("irq":0,"softirq":0,"other":0},"timestamp":"t1","cores":[{"total":0,"user":0,"nice":0,)"
              R"("system":0,"idle":0,"iowait":0,"irq":0,"softirq":0,"other":0}]}])");
    EXPECT_EQ(tree.count("unknown"), 1u);
}

// The loadedLatency key appears only once a list is added. A second list for type 2 replaces the
// first, so id 7 is gone. Latency is written with three decimals, and sendDelay 0.0625 shows as
// 0.062. sendDelay is omitted for 0 and -1. An empty list for type 9 gives that key an
// empty-string value.
TEST_F(StatsTest, LoadedLatencyComesLastByMeasurementTypeAndALaterListReplaces)
{
    using Avemo::EngineStats::LoadedLatency::Measurement;
    SuiteStats suite(threads);
    suite.createLatencyStats(2);
    EXPECT_EQ(suite.toJson().count("loadedLatency"), 0u);

    suite.addLoadedLatency(3, {Measurement(0, 1700000000123, 12.3456, 0.0)});
    suite.addLoadedLatency(2, {Measurement(7, 1, 1.0, 1.0)});
    suite.addLoadedLatency(2, {Measurement(0, 1700000000000, 20.0, 0.0625), Measurement(1, 1700000000050, 0.0004, -1)});
    suite.addLoadedLatency(9, {});

    const auto tree = suite.toJson();
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"latency", "loadedLatency"}));
    // Types in ascending order; no sendDelay member unless above 0.
    EXPECT_EQ(compactJson(tree.get_child("loadedLatency")),
              R"({"tcpDownload":[{"sendTime":1700000000000,"id":0,"latency":20.000,"sendDelay":0.062},)"
              R"({"sendTime":1700000000050,"id":1,"latency":0.000}],)"
              R"("tcpUpload":[{"sendTime":1700000000123,"id":0,"latency":12.346}],"invalidType:9":""})");
    EXPECT_EQ(suite.loadedLatency(2).size(), 2u);
}

// Types 0 to 6 have names in this order. Any other value, negative ones included, becomes
// "invalidType:" followed by the number.
TEST(LoadedLatencyTypeName, NamesEveryTypeAndMarksOthers)
{
    using Avemo::EngineStats::LoadedLatency::loadedLatencyTypeName;
    const std::vector<std::string> expected = {"udpStandalone",  "udpParallel",    "tcpDownload", "tcpUpload",
                                               "udpIosDownload", "udpIosMidStage", "udpIosUpload"};
    for (int32_t type = 0; type < 7; ++type)
        EXPECT_EQ(loadedLatencyTypeName(type), expected[static_cast<size_t>(type)]);
    EXPECT_EQ(loadedLatencyTypeName(9), "invalidType:9");
    EXPECT_EQ(loadedLatencyTypeName(-1), "invalidType:-1");
}

} // namespace
