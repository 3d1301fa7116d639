// The packet-loss stage (type 7) as a suite runs it, against the real test
// server: what the stage completes with must be what the server counted
// (its log is the reference), and every way the server can refuse or
// misbehave must still end the stage, once and in time.
#include "suite/stages/LossSuite.h"
#include "suite/stages/LoopbackPeer.h"
#include "suite/support/LogCapture.h"
#include "common/Percentiles.h"
#include "common/ServerProcess.h"

#include "suite/stats/LoadedLatencyMeasurement.h"
#include "suite/stats/SuiteStats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using LossTest::LossSuite;
using TestServerSupport::ServerProcess;
using Avemo::EngineStats::LoadedLatency::MeasurementType;

constexpr int StageBoundMs = 20000;

int64_t field(const boost::json::object& record, const char* name) { return record.at(name).to_number<int64_t>(); }

// Runs one packet-loss stage to its end; the server's registration record
// comes when the stage has let its control connection go.
struct LossStageRun {
    explicit LossStageRun(std::vector<std::string> flags, const std::string& host = "127.0.0.1")
        : server(std::move(flags)), loss(server.port(), host)
    {
    }

    Avemo::Reading run(const Avemo::Config::PacketLoss& stage)
    {
        loss.config.addStage(stage);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(loss.run(StageBoundMs)) << "the stage never ended";
        took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(loss.listener->errors().empty()) << loss.listener->errors().front().message();
        const auto completions = loss.listener->completions();
        EXPECT_EQ(completions.size(), 1u);
        return completions.empty() ? Avemo::Reading() : completions.front();
    }

    boost::json::object record()
    {
        const auto records = server.records("ploss", 1, 5000);
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? boost::json::object() : records.front();
    }

    ServerProcess server;
    LossSuite loss;
    std::chrono::steady_clock::duration took{};
};

TEST(StagePacketLoss, CompletesWithTheCountsTheServerKept)
{
    LossStageRun run({"--drop-every", "10"});
    ASSERT_TRUE(run.server.running());
    const Avemo::Reading reading = run.run(LossSuite::packetLoss(100, 2000, 3));
    EXPECT_EQ(reading.stageType, uint32_t(Avemo::Config::StageType::PacketLoss));
    EXPECT_EQ(reading.packetsSent, 100);
    EXPECT_EQ(reading.progress, 1.0);

    const boost::json::object record = run.record();
    EXPECT_EQ(field(record, "arrived"), 100);
    EXPECT_EQ(field(record, "dropped"), 10);
    EXPECT_EQ(reading.packetsReceived, field(record, "received") - field(record, "duplicates"));
    EXPECT_EQ(reading.maxPacketId, field(record, "highest"));
    EXPECT_EQ(record.at("clientId"), "LOSS-TEST-CLIENT");
    EXPECT_DOUBLE_EQ(reading.packetLossPercent(), 10.0);
    // The server's counts reached the listener while the stage ran.
    bool counted = false;
    for (const Avemo::Reading& progress : run.loss.listener->progress())
        counted = counted || progress.packetsReceived > 0;
    EXPECT_TRUE(counted);
}

TEST(StagePacketLoss, RegistersOnceByInitPlossElseByMeAndCompletesWhenRefused)
{
    struct Case {
        std::vector<std::string> flags;
        const char* registeredBy; // empty: no registration
    } cases[] = {
        {{}, "INITPLOSS"},
        {{"--error-reply", "INITPLOSS"}, "ME"},
        {{"--error-reply", "INITPLOSS,ME"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registeredBy);
        KestrunTest::LogCapture log;
        LossStageRun run(c.flags);
        ASSERT_TRUE(run.server.running());
        const Avemo::Reading reading = run.run(LossSuite::packetLoss(20, 2000, 3));
        if (*c.registeredBy == '\0') {
            EXPECT_EQ(reading.packetsSent, -1) << "nothing is sent without a registration";
            EXPECT_EQ(reading.packetsReceived, -1);
            EXPECT_EQ(reading.packetLossPercent(), -1.0);
            EXPECT_EQ(log->countContaining("refused the packet-loss registration"), 1u);
            EXPECT_TRUE(run.server.records("ploss", 1, 300).empty());
            continue;
        }
        const boost::json::object record = run.record();
        EXPECT_EQ(record.at("registeredBy"), c.registeredBy);
        EXPECT_EQ(field(record, "arrived"), 20);
        EXPECT_EQ(reading.packetsReceived, 20);
        // "ME" only after a refused "INITPLOSS".
        const auto connection = run.server.findRecord("connection", "clientId", "LOSS-TEST-CLIENT");
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->at("commands").as_object().contains("ME"), std::string(c.registeredBy) == "ME");
    }
}

// Refused counts are warnings: the stage goes on polling and completes.
// A line the server adds to the greeting, to the registration's reply and to
// every count reply answers no later query: each "PLOSS" gets its own reply,
// so the stage ends with the server's counts and no reply is unexpected.
TEST(StagePacketLoss, LinesTheServerAddsAnswerNoCountQuery)
{
    KestrunTest::LogCapture log;
    LossStageRun run({"--drop-every", "10", "--extra-line", "HI,INITPLOSS,PLOSS"});
    ASSERT_TRUE(run.server.running());
    const Avemo::Reading reading = run.run(LossSuite::packetLoss(100, 2000, 3));
    EXPECT_EQ(reading.packetsSent, 100);
    const boost::json::object record = run.record();
    EXPECT_EQ(reading.packetsReceived, field(record, "received") - field(record, "duplicates"));
    EXPECT_DOUBLE_EQ(reading.packetLossPercent(), 10.0);
    EXPECT_EQ(log->count(Avemo::LogWarning, "Unexpected PLOSS response."), 0u);
}

TEST(StagePacketLoss, RefusedCountsLeaveTheStageGoing)
{
    KestrunTest::LogCapture log;
    LossStageRun run({"--error-reply", "PLOSS"});
    ASSERT_TRUE(run.server.running());
    const Avemo::Reading reading = run.run(LossSuite::packetLoss(30, 2000, 2));
    EXPECT_EQ(reading.packetsSent, 30);
    EXPECT_EQ(reading.packetsReceived, -1);
    EXPECT_GE(log->count(Avemo::LogWarning, "Unexpected PLOSS response."), 2u);
    EXPECT_EQ(field(run.record(), "arrived"), 30);
}

TEST(StagePacketLoss, SendingStopsAtTheCutoff)
{
    LossStageRun run({});
    ASSERT_TRUE(run.server.running());
    // As many as may be sent, 20 ms apart, for a quarter of two seconds.
    const Avemo::Reading reading = run.run(LossSuite::packetLoss(0, 20000, 2, 0.25));
    EXPECT_GE(reading.packetsSent, 10);
    EXPECT_LE(reading.packetsSent, 27);
    // The expected count becomes the count sent: once the server has them
    // all, the stage is over.
    EXPECT_EQ(field(run.record(), "arrived"), reading.packetsSent);
    EXPECT_EQ(reading.packetsReceived, reading.packetsSent);
    EXPECT_EQ(reading.progress, 1.0);
}

TEST(StagePacketLoss, EndsEarlyOnceEveryDatagramIsCounted)
{
    LossStageRun run({});
    ASSERT_TRUE(run.server.running());
    const Avemo::Reading reading = run.run(LossSuite::packetLoss(20, 1000, 20));
    EXPECT_LT(run.took, std::chrono::seconds(10)) << "a 20-second stage that had nothing left to count";
    EXPECT_EQ(reading.progress, 1.0);
    EXPECT_EQ(reading.packetsSent, 20);
    EXPECT_EQ(reading.packetsReceived, 20);
    EXPECT_EQ(reading.packetLossPercent(), 0.0);
}

// A reading's counters are 16-bit: the stage never sends more than they
// hold. The server's received count includes its duplicates and may pass 16
// bits on a duplicating path; the loss is still the server's truth.
TEST(StagePacketLoss, SendsNoMoreThanSixteenBitCountersHold)
{
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        bool bursts; // UDP latency's bursts and pauses, which the server keeps up with
    } cases[] = {
        {"as fast as it goes", {}, false},
        // Twice the distinct count: past 16 bits even if the kernel drops
        // nearly half of them on a busy machine.
        {"every one counted twice", {"--duplicate-every", "1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KestrunTest::LogCapture log;
        LossStageRun run(c.flags);
        ASSERT_TRUE(run.server.running());
        if (c.bursts) {
            Avemo::LoadedLatencySettings udp;
            udp.enableUdp = true;
            udp.minBurstCount = udp.maxBurstCount = 20;
            udp.minDelayMicros = udp.maxDelayMicros = 1000;
            run.loss.config.setLoadedLatencySettings(udp);
        }
        // Room to send them all even on a slow, loaded machine.
        const Avemo::Reading reading = run.run(LossSuite::packetLoss(40000, 0, 8, 0.95));
        EXPECT_EQ(reading.packetsSent, 32767);
        EXPECT_LE(reading.maxPacketId, 32766);
        const boost::json::object record = run.record();
        EXPECT_LE(field(record, "arrived"), 32767);
        EXPECT_LE(field(record, "highest"), 32766);
        if (!c.flags.empty()) {
            EXPECT_GT(field(record, "received"), 32767) << "the duplicates did not pass 16 bits";
        }
        // Datagrams the kernel dropped on the way are lost; the server's
        // count of distinct ones is the truth.
        const int64_t distinct = field(record, "received") - field(record, "duplicates");
        EXPECT_EQ(reading.packetsReceived, distinct);
        const double sent = reading.packetsSent;
        EXPECT_DOUBLE_EQ(reading.packetLossPercent(), 100.0 * (sent - double(distinct)) / sent);
        EXPECT_EQ(log->countContaining("invalid value"), 0u);
    }
}

// A server whose counts cannot be true of what was sent gives no figure at
// all: "PLOSS 30000 0 30000" after a few dozen datagrams is not a loss of
// 0.0033 %.
TEST(StagePacketLoss, CountsThatContradictWhatWasSentGiveNoFigure)
{
    KestrunTest::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    KestrunTest::LoopbackPeer peer([](int, const std::string& chunk) -> std::string {
        if (chunk.rfind("HI", 0) == 0)
            return "HELLO peer 1.2.3 build\n";
        if (chunk.rfind("INITPLOSS", 0) == 0)
            return "OK INITPLOSS\n";
        return "PLOSS 30000 0 30000\n";
    });
    LossSuite loss(peer.port());
    loss.config.addStage(LossSuite::packetLoss(100, 5000, 1));
    ASSERT_TRUE(loss.run(StageBoundMs));
    ASSERT_TRUE(loss.listener->errors().empty());
    ASSERT_EQ(loss.listener->completions().size(), 1u);
    const Avemo::Reading reading = loss.listener->completions().front();
    EXPECT_GT(reading.packetsSent, 0);
    EXPECT_EQ(reading.packetsReceived, -1);
    EXPECT_EQ(reading.maxPacketId, -1);
    EXPECT_EQ(reading.packetLossPercent(), -1.0);
    for (const Avemo::Reading& progress : loss.listener->progress())
        EXPECT_EQ(progress.packetLossPercent(), -1.0);
    EXPECT_EQ(log->countContaining("packet loss is unknown"), 1u);
    // The one-second stage ended on its time, not on the wait's bound.
    EXPECT_EQ(log->countContaining("did not arrive in time"), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
}

// With UDP latency on, the echoes bring the server's counts in the order
// "[received highest duplicates]" and a latency each, also when the server
// sends them from another port or address than the datagrams went to: from
// its echo port, or, listening on every address and reached at 127.0.0.3,
// from the route's own address, 127.0.0.1.
TEST(StagePacketLoss, EchoesCarryTheServersCountsAndTheirLatency)
{
    struct Case {
        std::vector<std::string> flags;
        double minMs;       // every echo at least this late
        double medianMaxMs; // and most of them sooner than this, even on a busy machine
        const char* host = "127.0.0.1";
    } cases[] = {
        {{"--duplicate-every", "7"}, 0.0, 20.0},
        {{"--echo-delay-ms", "20"}, 20.0, 40.0},
        {{"--echo-port", "any", "--echo-delay-ms", "20"}, 20.0, 40.0},
        {{"--host", "0.0.0.0", "--echo-delay-ms", "20"}, 20.0, 40.0, "127.0.0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.front() + " " + c.flags[1]);
        LossStageRun run(c.flags, c.host);
        ASSERT_TRUE(run.server.running());
        Avemo::LoadedLatencySettings udp;
        udp.enableUdp = true;
        udp.minDelayMicros = udp.maxDelayMicros = 5000;
        run.loss.config.setLoadedLatencySettings(udp);
        const Avemo::Reading reading = run.run(LossSuite::packetLoss(500, 50000, 2));
        const boost::json::object record = run.record();
        EXPECT_EQ(reading.packetsDuplicated, field(record, "duplicates"));
        EXPECT_EQ(reading.packetsReceived, field(record, "received") - field(record, "duplicates"));
        EXPECT_EQ(reading.maxPacketId, field(record, "highest"));
        EXPECT_GT(reading.packetsSent, 50) << "UDP latency paces by its own settings";

        const auto measurements = run.loss.suite->suiteStats()->loadedLatency(MeasurementType::UdpStandalone);
        ASSERT_GT(measurements.size(), 50u);
        EXPECT_LE(int64_t(measurements.size()), field(record, "received")) << "one measurement per echo";
        std::vector<double> latencies;
        for (const auto& m : measurements) {
            EXPECT_EQ(m.id(), field(record, "id"));
            latencies.push_back(m.latency());
        }
        // Timed by the kernel's real-time stamp of the echo's arrival, moved
        // onto the engine's monotonic clock: half a millisecond of room.
        EXPECT_GE(*std::min_element(latencies.begin(), latencies.end()), c.minMs - 0.5);
        EXPECT_LT(TestSupport::median(latencies), c.medianMaxMs);
        if (c.flags.front() == "--duplicate-every") {
            EXPECT_GT(reading.packetsDuplicated, 0);
        }
    }
}

} // namespace
