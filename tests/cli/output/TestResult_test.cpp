/*
 * Pins the conversions behind the CLI's result records: kbps figures and the upload source in
 * TestResult, packet-loss counts, and a StageResult built from a final reading. It also checks the
 * JSON the StartEnd and ConfigLoadData records write, by serialising each one and parsing the text
 * back with boost::json. The log tests swap a capturing logger in as the global logger and compare
 * the formatted lines from logStageTotals and logLatencySummary. The previous logger is put back
 * after each test.
 */
#include "cli/TestResult.h"
#include "suite/JsonWriter.h"
#include "suite/Logger.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdarg>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace json = boost::json;

// A parse failure fails the test and returns an empty object. Later at() calls on it then throw,
// which fails that test too.
json::object asJson(const Avemo::JsonSerializable& record)
{
    const std::string text = Avemo::jsonText(record.toJson(), false);
    json::error_code ec;
    json::value value = json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    return !ec && value.is_object() ? value.as_object() : json::object();
}

TEST(TestResult, UploadValueFollowsTheUploadMethod)
{
    TestResult result;
    result.download.speed = 12500000;
    result.clientUpload.speed = 125000;
    result.serverUpload.speed = 12499;
    // 12500000 × 8 / 1000 = 100000.
    EXPECT_EQ(result.downloadKbps(), 100000);
    for (int method : {2, 0, -1}) {
        result.uploadMethod = method;
        // Every method but 1 reads serverUpload: 12499 × 8 / 1000 = 99.992, truncated to 99.
        EXPECT_EQ(result.uploadKbps(), 99) << "server measurement, truncated, for method " << method;
    }
    result.uploadMethod = 1;
    // Method 1 reads clientUpload: 125000 × 8 / 1000 = 1000.
    EXPECT_EQ(result.uploadKbps(), 1000);
    EXPECT_EQ(bytesPerSecondToKbps(-124), 0);
}

TEST(TestResult, PacketLossAvailableOnlyWithCounts)
{
    PacketLossResult loss;
    EXPECT_FALSE(loss.isAvailable());
    EXPECT_EQ(loss.sent, 0xFFFF);

    Avemo::Reading noCounts;
    noCounts.progress = 1.0;
    // A finished reading without packet counts leaves the result unavailable.
    loss.copyFrom(noCounts);
    EXPECT_FALSE(loss.isAvailable());

    Avemo::Reading counted;
    counted.progress = 1.0;
    counted.packetsSent = 100;
    counted.packetsReceived = 90;
    counted.maxPacketId = 99;
    counted.packetsDuplicated = 0;
    loss.copyFrom(counted);
    EXPECT_TRUE(loss.isAvailable());
    // 90 of 100 packets received gives 10% loss.
    EXPECT_DOUBLE_EQ(loss.lossPercent, 10.0);
    EXPECT_EQ(loss.sent, 100);
    EXPECT_EQ(loss.received, 90);
    EXPECT_EQ(loss.highestId, 99);
    EXPECT_EQ(loss.duplicates, 0);
}

TEST(TestResult, StageResultFromFinalReading)
{
    // Microsecond inputs: latency 12345 becomes 12.345 ms and jitter 1500 becomes 1.5 ms.
    Avemo::Reading reading(12345, 12000, 0, 1700000000123456, 2000000, 1500, 1.0, 0, Avemo::Error());
    reading.bandwidth = 777;
    reading.bytes = 999;
    reading.connectionCount = 4;
    const StageResult stage(reading);
    EXPECT_DOUBLE_EQ(stage.latency, 12.345);
    EXPECT_DOUBLE_EQ(stage.jitter, 1.5);
    EXPECT_EQ(stage.speed, 777);
    EXPECT_EQ(stage.duration, 2000000);
    EXPECT_EQ(stage.bytes, 999);
    EXPECT_EQ(stage.connectionCount, 4);
    // The end time is the start plus the 2000000 µs duration, two seconds later. The start's
    // sub-second part does not appear in either string.
    EXPECT_EQ(stage.startTime, "2023-11-14T22:13:20Z");
    EXPECT_EQ(stage.endTime, "2023-11-14T22:13:22Z");
}

TEST(ResultRecords, StartEndWritesOnlyWhatIsKnown)
{
    Avemo::Result::StartEnd record;
    // A record with nothing known serialises to an empty object.
    EXPECT_TRUE(asJson(record).empty());

    record.network.interfaceName = "ppp0";
    json::object onlyInterface = asJson(record);
    // The interface alone adds both the network and the connectivity members. The test expects
    // isVPN true for ppp0 and false for eth0.
    EXPECT_EQ(onlyInterface.size(), 2u);
    EXPECT_EQ(onlyInterface.at("connectivity").as_object().at("isVPN"), true);
    EXPECT_EQ(onlyInterface.at("network").as_object().at("interface"), "ppp0");

    record.network = Avemo::NetworkInfo{"10.0.0.2", "eth0", "AA:BB:CC:DD:EE:FF", "203.0.113.9"};
    json::object full = asJson(record);
    const json::object& network = full.at("network").as_object();
    EXPECT_EQ(network.at("deviceIpAddress"), "10.0.0.2");
    EXPECT_EQ(network.at("macAddress"), "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(network.at("externalIpAddress"), "203.0.113.9");
    EXPECT_EQ(full.at("connectivity").as_object().at("isVPN"), false);
}

TEST(ResultRecords, ConfigLoadDataWritesEveryMember)
{
    // Every member is written even when unset, with strings as "" and counts as 0.
    Avemo::Result::ConfigLoadData data;
    data.serverId = 4242;
    data.selectionMethod = "ArgPref";
    data.testMethod = "tcp";
    data.retrievedAt = 1700000000;
    data.downloadStartConnections = 4;
    json::object object = asJson(data);
    EXPECT_EQ(object.at("server").as_object().at("id"), 4242);
    EXPECT_EQ(object.at("server").as_object().at("selectionMethod"), "ArgPref");
    EXPECT_EQ(object.at("server").as_object().at("dns").as_object().at("ip"), "");
    EXPECT_EQ(object.at("isp"), "");
    EXPECT_EQ(object.at("configurationKey"), "");
    EXPECT_EQ(object.at("retrievedAt"), 1700000000);
    EXPECT_EQ(object.at("download").as_object().at("startConns"), 4);
    EXPECT_EQ(object.at("upload").as_object().at("startConns"), 0);
    // initiation depends on whether any standard stream is a terminal, so the expected value is
    // worked out the same way.
    const bool terminal = isatty(0) || isatty(1) || isatty(2);
    EXPECT_EQ(object.at("initiation"), terminal ? "user" : "background");
}

} // namespace

namespace {

class CapturingLogger : public Avemo::ILogger {
public:
    std::vector<std::string> records;
    // Stores the level and the formatted text. va_start takes line because it is the last named
    // parameter before the ellipsis.
    void log(int level, const char* format, const char*, const char*, int line, ...) override
    {
        va_list args;
        va_start(args, line);
        records.push_back(std::to_string(level) + " " + Avemo::formatMessage(format, args));
        va_end(args);
    }
};

class LogSummaries : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global logger is saved so TearDown can restore it for later tests.
        m_previous = Avemo::getGlobalLogger();
        Avemo::setGlobalLogger(logger);
    }
    void TearDown() override { Avemo::setGlobalLogger(m_previous); }

    boost::shared_ptr<CapturingLogger> logger = boost::make_shared<CapturingLogger>();

private:
    boost::shared_ptr<Avemo::ILogger> m_previous;
};

TEST_F(LogSummaries, StageTotalsOnlyForAStageThatRan)
{
    StageResult stage;
    logStageTotals(stage, "download");
    stage.bytes = 1;
    logStageTotals(stage, "download");
    stage.bytes = 0;
    stage.duration = 5;
    logStageTotals(stage, "download");
    // All three calls above had zero bytes or zero duration, and none logged anything.
    EXPECT_TRUE(logger->records.empty());

    stage.bytes = 123456789012;
    stage.duration = 2500;
    // 2500 is logged as 2.500000 ms with six decimals, at level 2.
    logStageTotals(stage, "upload");
    EXPECT_EQ(logger->records, (std::vector<std::string>{"2 total upload bytes: 123456789012",
                                                         "2 total upload stage duration: 2.500000 ms"}));
}

TEST_F(LogSummaries, LatencySummaryWithAndWithoutPacketLoss)
{
    PacketLossResult loss;
    // 12.6 rounds to 13 ms and jitter shows two decimals. A default loss result prints N/A.
    logLatencySummary(loss, 12.6, 1.234);
    loss.lossPercent = 2.5;
    // Setting lossPercent alone, with no packet counts, is enough for the percentage to be
    // printed. 12.4 rounds down to 12.
    logLatencySummary(loss, 12.4, 1.234);
    EXPECT_EQ(logger->records, (std::vector<std::string>{"2 latency 13ms jitter 1.23ms packet loss N/A",
                                                         "2 latency 12ms jitter: 1.23ms packet loss 2.50%"}));
}

} // namespace
