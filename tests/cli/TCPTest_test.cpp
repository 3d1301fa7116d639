#include "cli/TCPTest.h"

#include "suite/config/Stage.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace {

using Avemo::Reading;
using Avemo::Config::StageType;
using Avemo::Kestrun::TCPTest::storeFinalReading;

Reading transfer(uint32_t type, int64_t bandwidth, int16_t sent, int16_t received)
{
    Reading r;
    r.stageType = type;
    r.bandwidth = bandwidth;
    r.bytes = bandwidth * 10;
    r.elapsed = 10000000;
    r.progress = 1.0;
    r.packetsSent = sent;
    r.packetsReceived = received;
    r.packetsDuplicated = 0;
    r.maxPacketId = sent;
    return r;
}

TEST(TCPTestResults, EachStageFillsItsOwnPart)
{
    TestResult result;
    Reading latency(12345, 12000, 0, 1700000000000000, 2000000, 1500, 1.0, 0, Avemo::Error());
    latency.stageType = StageType::Latency;
    storeFinalReading(result, latency);
    EXPECT_DOUBLE_EQ(result.latency.latency, 12.345);
    EXPECT_DOUBLE_EQ(result.latency.jitter, 1.5);
    EXPECT_EQ(result.latency.duration, 2000000);
    EXPECT_FALSE(result.packetLoss.isAvailable()) << "a latency stage leaves packet loss alone";

    storeFinalReading(result, transfer(StageType::Download, 1000000, 100, 90));
    EXPECT_EQ(result.download.speed, 1000000);
    EXPECT_EQ(result.download.bytes, 10000000);
    EXPECT_DOUBLE_EQ(result.packetLoss.lossPercent, 10.0);

    // The server measured the upload: the reading is the server's result, its
    // companion the client's; the later stage's packet counters stay.
    Reading upload = transfer(StageType::Upload, 500000, 200, 200);
    upload.measuredBy = Reading::MeasuredByServer;
    upload.companion = boost::make_shared<Reading>(transfer(StageType::Upload, 480000, 200, 200));
    storeFinalReading(result, upload);
    EXPECT_EQ(result.uploadMethod, 0);
    EXPECT_EQ(result.serverUpload.speed, 500000);
    EXPECT_EQ(result.clientUpload.speed, 480000);
    EXPECT_EQ(result.upload().speed, 500000);
    EXPECT_DOUBLE_EQ(result.packetLoss.lossPercent, 0.0);

    upload.measuredBy = Reading::MeasuredByClient;
    storeFinalReading(result, upload);
    EXPECT_EQ(result.uploadMethod, 1);
    EXPECT_EQ(result.clientUpload.speed, 500000);
    EXPECT_EQ(result.serverUpload.speed, 480000);

    TestResult untouched;
    storeFinalReading(untouched, transfer(StageType::PacketLoss, 1, 10, 1));
    EXPECT_FALSE(untouched.packetLoss.isAvailable());
    EXPECT_EQ(untouched.download.speed, 0);
}

} // namespace
