/*
 * Checks the configuration model against fixed expectations: how a Stage fills in zeros and
 * defaults, what the specialised stage kinds preset, how type and scope names map both ways, how a
 * Suite derives its progress interval and measure method, and how an EngineConfiguration sets up
 * its services, the global logger and per-suite copies. The engine-configuration tests change the
 * process-wide logger, so their fixture clears it after each one. ScalingSettings is checked
 * through a table of bandwidth and latency rows whose expected counts show the cap.
 */
#include "ConfigTestSupport.h"

#include "suite/DefaultLogger.h"
#include "suite/config/EngineConfigLoader.h"
#include "suite/config/EngineConfiguration.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace {

using Avemo::ConnectionScope;
using Avemo::Config::ConnectionStrategy;
using Avemo::Config::Stage;
using Avemo::Config::StageType;

TEST(ConfigStage, ZeroMeansOneConnectionThreeSecondsAndTheMaximumBytes)
{
    // The expectations pin the positional zeros: the zero in the second position becomes a
    // three-second timeout, the zero thread count becomes one, and with a zero packet size the
    // 5000 given before it is used.
    const Stage stage(StageType::Download, 0, 10, 5000, 0, 0, 0, 50000, false, 100, 1, 2,
                      Avemo::Config::defaultConnectionStrategies());
    EXPECT_EQ(stage.threadCount, 1);
    EXPECT_EQ(stage.networkTimeout, 3);
    EXPECT_EQ(stage.packetSizeBytes, 5000u);
    EXPECT_EQ(stage.transferFlags, 18);
    EXPECT_FALSE(stage.isServerUploadEnabled);

    // Here each of those values is non-zero, so 9, 77 and 4 pass through unchanged; an empty
    // strategy map is accepted, and this upload stage reports no transfer flags while the download
    // stage above reports 18.
    const Stage upload(StageType::Upload, 9, 10, 0, 77, 4, 0, 50000, false, 100, 1, 2, {});
    EXPECT_EQ(upload.threadCount, 4);
    EXPECT_EQ(upload.networkTimeout, 9);
    EXPECT_EQ(upload.packetSizeBytes, 77u);
    EXPECT_EQ(upload.transferFlags, 0);
    EXPECT_TRUE(upload.isServerUploadEnabled);
}

TEST(ConfigStage, DefaultStage)
{
    const Stage stage;
    EXPECT_EQ(stage.type, StageType::None);
    EXPECT_EQ(stage.testDurationSeconds, 15);
    EXPECT_EQ(stage.minTestDurationSeconds, 5);
    EXPECT_EQ(stage.networkTimeout, 3);
    EXPECT_EQ(stage.threadCount, 1);
    EXPECT_EQ(stage.pingCount, 0u);
    EXPECT_EQ(stage.samplesPerStage, 20);
    EXPECT_EQ(stage.packetLossDelayMicroseconds, 50000);
    EXPECT_FALSE(stage.isConnectionRecordingEnabled);
    EXPECT_EQ(stage.connectionRecordingIntervalMs, 0);
    // Both buffer sizes default to the largest 32-bit unsigned value.
    EXPECT_EQ(stage.sendBufferSizeBytes, 0xFFFFFFFFu);
    EXPECT_EQ(stage.recvBufferSizeBytes, 0xFFFFFFFFu);
    EXPECT_EQ(stage.transferFlags, 0);
    EXPECT_EQ(stage.isClientPrimaryMeasureMethod, 1);
    EXPECT_TRUE(stage.enableKmod);
    EXPECT_DOUBLE_EQ(stage.packetLossSendCutoffPercentage, 0.5);
    EXPECT_FALSE(stage.withCpuMetrics);
    ASSERT_EQ(stage.connectionStrategies.size(), 3u);
    // One single-server strategy serves all three scopes.
    EXPECT_EQ(stage.connectionStrategies.at(ConnectionScope::initial)->type, ConnectionStrategy::SingleServer);
    EXPECT_EQ(stage.connectionStrategies.at(ConnectionScope::initial),
              stage.connectionStrategies.at(ConnectionScope::reconnect));

    // The copy's scaled entry compares equal to the original's.
    const Stage copy = stage;
    EXPECT_EQ(copy.connectionStrategies.at(ConnectionScope::scaled),
              stage.connectionStrategies.at(ConnectionScope::scaled));
}

TEST(ConfigStage, Kinds)
{
    // PacketLoss presets 500 pings and a 100 ms recording interval while keeping the base
    // duration, delay and cutoff.
    const Avemo::Config::PacketLoss loss;
    EXPECT_EQ(loss.type, StageType::PacketLoss);
    EXPECT_EQ(loss.pingCount, 500u);
    EXPECT_EQ(loss.packetLossDelayMicroseconds, 50000);
    EXPECT_EQ(loss.testDurationSeconds, 15);
    EXPECT_DOUBLE_EQ(loss.packetLossSendCutoffPercentage, 0.5);
    EXPECT_EQ(loss.connectionRecordingIntervalMs, 100);

    // Traceroute keeps the host and option string exactly as given and has a zero duration.
    const Avemo::Config::Traceroute trace("example.net", "-q 1");
    EXPECT_EQ(trace.type, StageType::Traceroute);
    EXPECT_EQ(trace.host, "example.net");
    EXPECT_EQ(trace.config, "-q 1");
    EXPECT_EQ(trace.testDurationSeconds, 0);
    EXPECT_EQ(trace.threadCount, 1);

    // Among the checked fields, Latency differs from the default stage only in its type.
    const Avemo::Config::Latency latency;
    EXPECT_EQ(latency.type, StageType::Latency);
    EXPECT_EQ(latency.networkTimeout, 3);
    EXPECT_EQ(latency.testDurationSeconds, 15);
    EXPECT_EQ(latency.maxBytesPerConnection, 0u);
    EXPECT_EQ(latency.transferFlags, 0);
}

TEST(ConfigStage, TypeAndScopeNames)
{
    const char* const names[] = {"none",       "primer",   "latency",    "download",   "upload",
                                 "traceroute", "metadata", "packetloss", "cpumetrics", "loadedlatency"};
    // Each index below StageType::Count maps to the name at the same position in the table.
    for (int type = 0; type < StageType::Count; ++type)
        EXPECT_STREQ(Avemo::Config::stageTypeName(type), names[type]);
    // Values out of range on either side fall back to "none" rather than failing.
    EXPECT_STREQ(Avemo::Config::stageTypeName(10), "none");
    EXPECT_STREQ(Avemo::Config::stageTypeName(-1), "none");

    EXPECT_EQ(Avemo::connectionScopeName(ConnectionScope::scaled), "scaled");
    EXPECT_EQ(Avemo::connectionScopeName(ConnectionScope::reconnect), "reconnect");
    // An unknown scope value is named "initial".
    EXPECT_EQ(Avemo::connectionScopeName(static_cast<ConnectionScope>(7)), "initial");
    EXPECT_TRUE(Avemo::connectionScopeFromName("reconnect") == ConnectionScope::reconnect);
    // Lookup by name is case-sensitive and rejects the empty string, giving a result that tests
    // false.
    EXPECT_FALSE(Avemo::connectionScopeFromName("Scaled"));
    EXPECT_FALSE(Avemo::connectionScopeFromName(""));
}

TEST(ConfigSuite, ProgressRateAndPrimaryMeasureMethod)
{
    Avemo::Config::Suite suite;
    EXPECT_EQ(suite.progressRate(), 60);
    // The interval is one second in microseconds divided by the rate, truncated: 1000000 / 60 =
    // 16666.
    EXPECT_EQ(suite.progressIntervalMicros(), 16666);
    // A zero rate is ignored and the previous 60 stays, which keeps the divisor non-zero.
    suite.setProgressRate(0);
    EXPECT_EQ(suite.progressRate(), 60);
    suite.setProgressRate(1);
    EXPECT_EQ(suite.progressIntervalMicros(), 1000000);

    // With no stage of the asked type, the client method is assumed.
    EXPECT_TRUE(suite.isClientPrimaryMeasureMethod(StageType::Upload)); // no upload stage
    Stage upload(StageType::Upload, 3, 15, 0, 1, 1, 0, 0, false, 100, 0, 0, {});
    upload.isClientPrimaryMeasureMethod = 0;
    suite.addStage(upload);
    upload.isClientPrimaryMeasureMethod = 1;
    suite.addStage(upload); // only the first of the type counts
    EXPECT_FALSE(suite.isClientPrimaryMeasureMethod(StageType::Upload));

    EXPECT_TRUE(suite.id().empty());
    EXPECT_TRUE(suite.testServers().empty());
    EXPECT_EQ(suite.testServer().id, -1); // an empty entry, not a crash

    // A Suite built from one ServerEntry lists exactly that server and reports it as the test
    // server.
    const Avemo::Config::Suite single(Avemo::ServerEntry(5, "", "h", 1));
    ASSERT_EQ(single.testServers().size(), 1u);
    EXPECT_EQ(single.testServer().id, 5);
}

class EngineConfigurationTest : public ::testing::Test {
protected:
    // Resets the process-wide logger so one test's logger does not carry into the next.
    void TearDown() override { Avemo::setGlobalLogger(nullptr); }
};

TEST_F(EngineConfigurationTest, CopiesForSuitesGetTheirOwnIdAndTheSelectedServers)
{
    Avemo::setGlobalLogger(boost::make_shared<ConfigTest::RecordingLogger>());
    Avemo::EngineConfiguration config(nullptr, "");
    ASSERT_TRUE(Avemo::parseEngineConfig(config, "{\"servers\":[{\"id\":1},{\"id\":2}]}"));
    const std::string ownId = config.suite().id();

    // Each Suite built from the configuration gets a fresh 36-character id, distinct from the
    // other copy and from the configuration's own id, which stays unchanged.
    const Avemo::Config::Suite first(config);
    const Avemo::Config::Suite second(config);
    EXPECT_EQ(first.id().size(), 36u);
    EXPECT_NE(first.id(), second.id());
    EXPECT_NE(first.id(), ownId);
    EXPECT_EQ(config.suite().id(), ownId);
    ASSERT_EQ(first.testServers().size(), 1u); // no selection yet: the configured one
    EXPECT_EQ(first.stages().size(), 3u);

    Avemo::ServerSelectionResult result;
    // The selection lists server 2 before server 1; a Suite built afterwards takes the servers in
    // that order, so its test server is the first, id 2.
    result.closestServers = {config.serverList()[1], config.serverList()[0]};
    result.elapsed = 42;
    result.timestamp = "t";
    config.setServerSelectionResult(result);
    EXPECT_EQ(config.serverSelectionResult().elapsed, 42);
    const Avemo::Config::Suite third(config);
    ASSERT_EQ(third.testServers().size(), 2u);
    EXPECT_EQ(third.testServers()[0].id, 2);
    EXPECT_EQ(third.testServer().id, 2);
}

TEST_F(EngineConfigurationTest, ServicesAndAnInstalledLoggerIsKept)
{
    const auto installed = boost::make_shared<ConfigTest::RecordingLogger>();
    Avemo::setGlobalLogger(installed);
    const Avemo::EngineConfiguration config(nullptr, "");
    // A logger installed before construction is kept rather than replaced.
    EXPECT_EQ(Avemo::getGlobalLogger(), installed);
    EXPECT_FALSE(config.loaded());
    ASSERT_TRUE(config.threadFactory());
    ASSERT_TRUE(config.socketFactory());
    ASSERT_TRUE(config.clock());
    EXPECT_EQ(config.clock()->kind(), 2u);
    // Of the services checked, only the HTTP factory is absent when none is supplied.
    EXPECT_FALSE(config.httpFactory());
    EXPECT_TRUE(config.suite().stages().empty());
    EXPECT_TRUE(config.serverList().empty());

    const Avemo::EngineConfiguration copy = config;
    EXPECT_EQ(copy.threadFactory(), config.threadFactory());
}

TEST_F(EngineConfigurationTest, WithoutALoggerTheDefaultLoggerIsInstalled)
{
    Avemo::setGlobalLogger(nullptr);
    const Avemo::EngineConfiguration config(nullptr, "");
    // With no logger installed, construction installs a DefaultLogger, found here by dynamic cast.
    EXPECT_TRUE(boost::dynamic_pointer_cast<Avemo::DefaultLogger>(Avemo::getGlobalLogger()));
}

TEST_F(EngineConfigurationTest, ConfigurationTextIsAppliedAtConstruction)
{
    Avemo::setGlobalLogger(boost::make_shared<ConfigTest::RecordingLogger>());
    // Text passed to the constructor is parsed at once, so loaded() is true and the port comes
    // from the "h:9" host string.
    const Avemo::EngineConfiguration config(nullptr, "{\"servers\":[{\"host\":\"h:9\"}]}");
    EXPECT_TRUE(config.loaded());
    ASSERT_EQ(config.serverList().size(), 1u);
    EXPECT_EQ(config.serverList()[0].port, 9);
}

// One row of the scaling table: the two inputs, the settings to apply and the expected count.
struct ScalingCase {
    int64_t bandwidth;
    int64_t latency;
    bool enabled;
    int64_t factor;
    int expected;
};

TEST(ScalingSettings, ConnectionCountIsTheCappedBandwidthDelayProduct)
{
    // The rows fit bandwidth times latency over one million, divided by the factor, truncated and
    // capped at 22: 12500000 × 20000 / 1000000 / 100000 = 2.5 gives 2, and with latency 200000 the
    // result 25 is cut to 22. Zero latency, disabled scaling or non-positive bandwidth give 0,
    // while a zero factor and an INT64_MAX bandwidth reach the cap.
    const ScalingCase cases[] = {
        {12500000, 20000, true, 100000, 2},  {12500000, 200000, true, 100000, 22},
        {12500000, 0, true, 100000, 0},      {12500000, 20000, false, 100000, 0},
        {12500000, 20000, true, 0, 22},      {INT64_MAX, 1000000, true, 1, 22},
        {0, 20000, true, 100000, 0},         {-5, 20000, true, 100000, 0},
    };
    for (const ScalingCase& c : cases) {
        // Labels a failure with its row's inputs, since every row fails at the same line.
        SCOPED_TRACE(std::to_string(c.bandwidth) + " " + std::to_string(c.latency));
        Avemo::ScalingSettings settings;
        settings.isScalingEnabled = c.enabled;
        settings.scalingFactor = c.factor;
        EXPECT_EQ(settings.connectionCount(c.bandwidth, c.latency), c.expected);
    }
}

} // namespace
