/*
 * Tests the TCP test's per-stage result bookkeeping and its bound on stage time. storeFinalReading
 * is applied stage after stage to one TestResult, so later stages can overwrite earlier parts such
 * as packet loss. ProgressListener is driven with explicit microsecond times and an exitProcess
 * that only records statuses, so arming, postponing and overdue checks can be traced without
 * waiting. The last test runs the whole launcher in a death test against a socket whose connect
 * never returns, and times how long the run takes to end.
 */
#include "cli/TCPTest.h"

#include "suite/SocketFactory.h"
#include "suite/StageWaitBound.h"
#include "suite/config/EngineConfigLoader.h"
#include "suite/config/Stage.h"
#include "suite/posix/Socket.h"
#include "suite/posix/SocketApi.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Avemo::Reading;
using Avemo::Config::StageType;
using Avemo::Kestrun::TCPTest::storeFinalReading;

// Builds a finished transfer reading: bytes are ten times bandwidth over an elapsed 10000000, and
// the highest packet id equals packets sent, so loss comes only from sent minus received.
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
    // The raw 12345 and 1500 come out divided by 1000, as 12.345 and 1.5; the duration 2000000 is
    // kept as given.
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
    // 100 sent and 90 received: 10 lost out of 100 is 10.0 percent.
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
    // 200 of 200 received gives 0.0, replacing the download's 10.0.
    EXPECT_DOUBLE_EQ(result.packetLoss.lossPercent, 0.0);

    upload.measuredBy = Reading::MeasuredByClient;
    storeFinalReading(result, upload);
    // Measured by the client, the reading and its companion swap places: the reading fills
    // clientUpload and the companion serverUpload.
    EXPECT_EQ(result.uploadMethod, 1);
    EXPECT_EQ(result.clientUpload.speed, 500000);
    EXPECT_EQ(result.serverUpload.speed, 480000);

    TestResult untouched;
    // A PacketLoss stage type stores nothing: packet loss stays unavailable and download speed
    // stays zero.
    storeFinalReading(untouched, transfer(StageType::PacketLoss, 1, 10, 1));
    EXPECT_FALSE(untouched.packetLoss.isAvailable());
    EXPECT_EQ(untouched.download.speed, 0);
}

// Keeps the errors it is given, and says them on standard error.
class ErrorWriter : public Avemo::Kestrun::IEventListener {
public:
    void onLog(int, const std::string&, const std::string&, int, const std::string&) override {}
    void onServerSelected(const Avemo::ServerEntry&, const boost::optional<Avemo::PingDetails>&,
                          const std::string&) override
    {
    }
    void setResultId(const std::string&) override {}
    void onStageComplete(const Reading&) override {}
    void onTestComplete(const TestResult&) override {}
    void onError(const std::string& message, const Avemo::Error& error) override
    {
        // Keeps message and code for the checks; the line on standard error is what the death
        // test's pattern matches.
        errors.emplace_back(message, error.code());
        std::fprintf(stderr, "error %d: %s\n", error.code(), message.c_str());
    }
    std::vector<std::pair<std::string, int>> errors;
};

// The running stage has its allowance; past it the run ends once, as a
// stage that timed out, and an error the engine reports later changes nothing.
TEST(TCPTestBound, AStagePastItsAllowanceEndsTheRunOnce)
{
    using Avemo::Kestrun::TCPTest::ProgressListener;
    // Each case pairs a stage with the error code passed to onError and expected back in the
    // recorded error.
    const struct {
        Avemo::Config::Stage stage;
        int code;
    } cases[] = {{Avemo::Config::Latency(), 1},
                 {Avemo::Config::Stage(StageType::Download, 3, 10, 0, 0, 1, 0, 50000, false, 0, 0, 0, {}), 3},
                 {Avemo::Config::Stage(StageType::Upload, 2, 7, 0, 0, 1, 0, 50000, false, 0, 0, 0, {}), 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage.type);
        auto writer = boost::make_shared<ErrorWriter>();
        ProgressListener listener(writer, nullptr, nullptr);
        std::vector<int> exits;
        // Records exit statuses instead of ending the test process.
        listener.exitProcess = [&exits](int status) { exits.push_back(status); };
        const int64_t start = 1000000000;
        const int64_t allowance = Avemo::stageWaitMicros(c.stage);
        ASSERT_TRUE(listener.armStage(&c.stage, start));
        EXPECT_FALSE(listener.endIfOverdue(start + allowance - 1));
        // Five seconds stopped (Ctrl-Z) are no stage's time.
        listener.postponeEnd(5000000);
        EXPECT_FALSE(listener.endIfOverdue(start + allowance + 4999999));
        EXPECT_TRUE(exits.empty());
        // The deadline is start plus allowance plus the 5000000 postponed: one microsecond before
        // it is not overdue, exactly at it is, and a later check returns false because the run
        // ends only once.
        EXPECT_TRUE(listener.endIfOverdue(start + allowance + 5000000));
        EXPECT_FALSE(listener.endIfOverdue(start + allowance + 5000001));
        // An error arriving after the forced end must not add a second recorded error.
        listener.onError(nullptr, Avemo::Error(c.code, "Cannot read: ", Avemo::Error::fromErrno(ECONNRESET)));
        EXPECT_FALSE(listener.armStage(&c.stage, start + allowance)) << "no stage starts once the run is ending";
        ASSERT_EQ(exits, std::vector<int>{2});
        ASSERT_EQ(writer->errors.size(), 1u);
        // Milliseconds are rounded up: an allowance of 1500 would give (1500 + 999) / 1000 = 2 ms.
        EXPECT_EQ(writer->errors[0].first, "Cannot read: Timed out after " + std::to_string((allowance + 999) / 1000) +
                                               " ms: the stage did not end (Connection timed out)");
        EXPECT_EQ(writer->errors[0].second, c.code);
    }

    // After the last stage nothing is due any more.
    ProgressListener listener(boost::make_shared<ErrorWriter>(), nullptr, nullptr);
    listener.exitProcess = [](int) { ADD_FAILURE() << "ended"; };
    // A null stage means none is running, so even a time near the largest int64_t is not overdue
    // and exitProcess must never run.
    ASSERT_TRUE(listener.armStage(nullptr, 0));
    EXPECT_FALSE(listener.endIfOverdue(std::numeric_limits<int64_t>::max() - 1));
}

// Connecting never returns, whatever its time-out: a fault no socket
// time-out catches, so the stage never ends by itself.
class StuckConnectApi : public Avemo::Posix::SocketApi {
public:
    // Sleeps forever, so only the listener's stage bound can end a stage blocked here.
    int connect(int, const sockaddr*, socklen_t) override
    {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

class StuckSocketFactory : public Avemo::SocketFactory {
public:
    boost::shared_ptr<Avemo::ISocket> createSocket(const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses,
                                                   uint16_t port, uint8_t timeoutSeconds, int sendBufferSize,
                                                   int receiveBufferSize) override
    {
        // A real POSIX socket with only its system-call layer replaced; every other parameter
        // passes through unchanged.
        return boost::make_shared<Avemo::Posix::Socket>(boost::make_shared<StuckConnectApi>(), addresses, port,
                                                        timeoutSeconds, sendBufferSize, receiveBufferSize);
    }
};

// The whole test launcher: the main thread's wait ends with the stage's
// error and status 2 once the stage's allowance has passed, not before.
TEST(TCPTestBound, AStageThatNeverEndsEndsTheRunAfterItsAllowance)
{
    // The threadsafe style runs the death-test statement in a fresh execution of the binary, which
    // suits a statement that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Avemo::Config::Latency latency;
    // Same settings as the JSON below, so the allowance computed here is the one the launcher
    // applies.
    latency.networkTimeout = 1;
    latency.pingCount = 1;
    const auto allowance = std::chrono::microseconds(Avemo::stageWaitMicros(latency));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            Avemo::EngineConfiguration engine(nullptr, "");
            if (!Avemo::parseEngineConfig(
                    engine, R"({"suite":{"testStage":{"latency":{"networkTimeout":1,"pingCount":1}}},)"
                            R"("servers":[{"id":1,"host":"127.0.0.1:9"}]})"))
                std::exit(5);
            engine.setSocketFactory(boost::make_shared<StuckSocketFactory>());
            Avemo::ServerSelectionResult selection;
            selection.closestServers.push_back(engine.serverList().front());
            engine.setServerSelectionResult(selection);
            Avemo::Kestrun::runTCPTests(boost::make_shared<ErrorWriter>(), engine, nullptr, "run",
                                        Avemo::Kestrun::globalOptions());
            std::exit(0);
        },
        testing::ExitedWithCode(2),
        "error 1: (Latency test failed: )?Cannot read: Timed out after [0-9]+ ms: the stage did not end "
        "\\(Connection timed out\\)");
    // At least the allowance must have passed, showing the run did not end early.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, allowance);
    // The main thread looks four times a second; a busy machine may add more.
    EXPECT_LT(took, allowance + std::chrono::seconds(15));
}

} // namespace
