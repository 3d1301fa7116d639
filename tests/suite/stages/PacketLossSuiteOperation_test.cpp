// Packet loss beside the transfer stages of a suite, against the real test
// server: datagrams during the first transfer stage, the server's counts in
// the next one's readings, over the AES connection that registered them.
#include "suite/stages/LossSuite.h"
#include "suite/stats/SuiteStats.h"
#include "suite/support/LogCapture.h"
#include "common/Percentiles.h"
#include "common/ServerProcess.h"

#include <gtest/gtest.h>

namespace {

using LossTest::LossSuite;
using TestServerSupport::ServerProcess;
using Avemo::Config::StageType;

int64_t field(const boost::json::object& record, const char* name) { return record.at(name).to_number<int64_t>(); }

// The line-protocol connections that carried a command, as logged when they ended.
std::vector<boost::json::object> connectionsWith(const ServerProcess& server, const char* command, int timeoutMs)
{
    std::vector<boost::json::object> found;
    for (const auto& record : server.records("connection", 1, timeoutMs))
        if (record.at("kind") == "tcp" && record.at("commands").as_object().contains(command))
            found.push_back(record);
    return found;
}

TEST(PacketLossSuiteOperation, UploadReadingsCarryTheCountsOfTheDatagramsSentDuringTheDownload)
{
    ServerProcess server({"--drop-every", "10", "--rate-mbit", "200"});
    ASSERT_TRUE(server.running());
    LossSuite loss(server.port());
    loss.config.setStages({LossSuite::transfer(StageType::Download, 2), LossSuite::transfer(StageType::Upload, 2)});
    loss.config.setPacketLoss(LossSuite::packetLoss(100, 2000, 15));
    ASSERT_TRUE(loss.run(15000, true));
    ASSERT_TRUE(loss.listener->errors().empty()) << loss.listener->errors().front().message();
    const auto completions = loss.listener->completions();
    ASSERT_EQ(completions.size(), 2u);
    const Avemo::Reading& download = completions[0];
    const Avemo::Reading& upload = completions[1];
    EXPECT_EQ(download.packetsSent, 100);
    EXPECT_EQ(download.packetsReceived, -1) << "the counts are asked for during the next stage";

    const auto records = server.records("ploss", 1, 5000);
    ASSERT_EQ(records.size(), 1u);
    const boost::json::object& record = records[0];
    EXPECT_EQ(field(record, "arrived"), 100);
    EXPECT_EQ(upload.packetsSent, 100);
    EXPECT_EQ(upload.packetsReceived, field(record, "received") - field(record, "duplicates"));
    EXPECT_EQ(upload.maxPacketId, field(record, "highest"));
    EXPECT_DOUBLE_EQ(upload.packetLossPercent(), 10.0);

    // The counts were read over the registering connection, in its AES mode.
    const auto control = connectionsWith(server, "PLOSS", 3000);
    ASSERT_EQ(control.size(), 1u);
    EXPECT_EQ(control[0].at("mode"), "aes");
    EXPECT_EQ(field(control[0].at("commands").as_object(), "INITPLOSS"), 1);
    EXPECT_EQ(control[0].at("connection"), record.at("connection"));
}

// With one transfer stage the datagrams go out but nobody asks for the
// counts, and every thread of the measurement ends with the stage.
TEST(PacketLossSuiteOperation, OneTransferStageSendsButNeverReports)
{
    ServerProcess server({"--rate-mbit", "200"});
    ASSERT_TRUE(server.running());
    LossSuite loss(server.port());
    loss.config.setStages({LossSuite::transfer(StageType::Download, 2)});
    loss.config.setPacketLoss(LossSuite::packetLoss(50, 2000, 15));
    ASSERT_TRUE(loss.run(15000));
    ASSERT_EQ(loss.listener->completions().size(), 1u);
    EXPECT_EQ(loss.listener->completions()[0].packetsSent, 50);
    EXPECT_EQ(loss.listener->completions()[0].packetsReceived, -1);
    EXPECT_TRUE(loss.threads->waitUntilAllEnded(5000)) << loss.threads->running() << " threads still run";

    loss.suite.reset(); // lets the registered connection go
    const auto records = server.records("ploss", 1, 5000);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(field(records[0], "arrived"), 50);
    EXPECT_TRUE(connectionsWith(server, "PLOSS", 300).empty());
}

// With UDP latency on, the echoes of the datagrams sent during the download
// become latency measurements, in the suite's statistics by the time the
// download's completion is delivered: the upload's report of the counts may
// run until the upload's very end (it does whenever a datagram was lost),
// and the run's result may be taken as soon as the last stage completes. A
// third transfer stage starts sending anew, and the upload's report still
// keeps what the first sender's echoes brought.
TEST(PacketLossSuiteOperation, EchoLatenciesBesideTheTransfersAreKept)
{
    ServerProcess server({"--echo-delay-ms", "20", "--rate-mbit", "200", "--drop-every", "20"});
    ASSERT_TRUE(server.running());
    LossSuite loss(server.port());
    Avemo::LoadedLatencySettings udp;
    udp.enableUdp = true;
    udp.minDelayMicros = udp.maxDelayMicros = 10000;
    loss.config.setLoadedLatencySettings(udp);
    loss.config.setStages({LossSuite::transfer(StageType::Download, 2), LossSuite::transfer(StageType::Upload, 2),
                           LossSuite::transfer(StageType::Download, 2)});
    loss.config.setPacketLoss(LossSuite::packetLoss(0, 10000, 15));
    std::vector<size_t> keptAtCompletion; // written by the stages' threads one after another
    loss.listener->atCompletion = [&keptAtCompletion](const boost::shared_ptr<Avemo::Suite>& suite) {
        keptAtCompletion.push_back(
            suite->suiteStats()->loadedLatency(Avemo::EngineStats::LoadedLatency::MeasurementType::UdpParallel).size());
    };
    ASSERT_TRUE(loss.run(20000, true));
    ASSERT_EQ(loss.listener->completions().size(), 3u);
    ASSERT_EQ(keptAtCompletion.size(), 3u);
    EXPECT_GT(keptAtCompletion[0], 50u) << "not there when the download completed";
    EXPECT_GT(keptAtCompletion[1], 50u) << "not there when the upload completed";
    EXPECT_TRUE(loss.threads->waitUntilAllEnded(5000)) << loss.threads->running() << " threads still run";

    const auto measurements =
        loss.suite->suiteStats()->loadedLatency(Avemo::EngineStats::LoadedLatency::MeasurementType::UdpParallel);
    // About a hundred a second for two seconds; each echo held 20 ms, and
    // none can come sooner. Echoes timed from the wrong datagram, or when
    // the counts came instead of when the echo did, are off for most of
    // them; a stall of a loaded machine delays a few, so the median is
    // bounded tightly and only nine tenths within a stall's room.
    ASSERT_GT(measurements.size(), 50u);
    std::vector<double> latencies;
    for (const auto& m : measurements) {
        // The echo is timed by the kernel's stamp of its arrival, on the
        // real-time clock, moved onto the engine's monotonic clock: a
        // fraction of a millisecond of room for that move.
        EXPECT_GE(m.latency(), 19.5);
        latencies.push_back(m.latency());
    }
    EXPECT_LT(TestSupport::median(latencies), 60.0);
    EXPECT_LT(TestSupport::percentile(latencies, 0.9), 250.0);
}

TEST(PacketLossSuiteOperation, NoTransferStageNoRegistration)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    LossSuite loss(server.port());
    loss.config.setStages({LossSuite::latency()});
    ASSERT_TRUE(loss.run(10000));
    ASSERT_EQ(loss.listener->completions().size(), 1u);
    EXPECT_TRUE(loss.threads->waitUntilAllEnded(5000));
    loss.suite.reset();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(server.records("ploss", 1, 0).empty());
    EXPECT_TRUE(connectionsWith(server, "INITPLOSS", 0).empty());
    EXPECT_TRUE(connectionsWith(server, "ME", 0).empty());
    const auto stopped = server.records("stopped", 1, 0);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(field(stopped[0], "strayDatagrams"), 0);
}

// A server that refuses the registration gets its datagrams uncounted, and
// the run goes on without a loss figure and without an error.
TEST(PacketLossSuiteOperation, RefusedRegistrationNeverFailsTheRun)
{
    KestrunTest::LogCapture log;
    ServerProcess server({"--error-reply", "INITPLOSS,ME", "--rate-mbit", "200"});
    ASSERT_TRUE(server.running());
    LossSuite loss(server.port());
    loss.config.setStages({LossSuite::transfer(StageType::Download, 2), LossSuite::transfer(StageType::Upload, 2)});
    loss.config.setPacketLoss(LossSuite::packetLoss(50, 2000, 15));
    ASSERT_TRUE(loss.run(15000, true));
    EXPECT_TRUE(loss.listener->errors().empty());
    ASSERT_EQ(loss.listener->completions().size(), 2u);
    EXPECT_EQ(loss.listener->completions()[1].packetLossPercent(), -1.0);
    EXPECT_GE(log->countContaining("Packet loss: Unexpected PLOSS response."), 1u);
}

} // namespace
