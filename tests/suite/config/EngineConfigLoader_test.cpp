/*
 * Tests for Avemo::parseEngineConfig. A gtest fixture parses JSON text into one
 * EngineConfiguration and points the global logger at a recording logger, so tests can count
 * warnings. Most tests are tables. Each row gives a dotted section path, the members passed to
 * documentWith, and a lambda that reads one field back as a double, so a single loop checks
 * defaults, accepted values, type fallbacks, refusals, transfer-flag bits and connection
 * strategies. The configuration is reused by every load within a test, so later tests can check
 * what a failed load leaves untouched and that server lists accumulate.
 */
#include "ConfigTestSupport.h"

#include "suite/TransferFlags.h"
#include "suite/config/EngineConfigLoader.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Avemo::EngineConfiguration;
using Avemo::Config::ConnectionStrategy;
using Avemo::Config::Stage;
using Avemo::Config::StageType;
using Avemo::ConnectionScope;
using ConfigTest::documentWith;

// gtest builds a new fixture for each test, so m_config and m_logger start fresh per test but keep
// whatever every load inside that test wrote.
class EngineConfigLoader : public ::testing::Test {
protected:
    // The recording logger is installed before any load so that the parser's warnings land in
    // m_logger; TearDown sets the global logger back to null so it does not keep pointing at this
    // fixture's logger.
    void SetUp() override { Avemo::setGlobalLogger(m_logger); }
    void TearDown() override { Avemo::setGlobalLogger(nullptr); }

    // Every call parses into the same m_config and writes the failure reason into m_failure, which
    // tests print on a failed ASSERT or compare against expected text.
    bool load(const std::string& text) { return Avemo::parseEngineConfig(m_config, text, &m_failure); }
    const Avemo::Config::Suite& suite() const { return m_config.suite(); }
    // Linear search for the first stage of the given type; throwing means a suite without that
    // stage makes the test error out instead of reading some other stage.
    const Stage& stage(int32_t type) const
    {
        for (const Stage& s : suite().stages())
            if (s.type == type)
                return s;
        throw std::runtime_error("no such stage");
    }

    // Checked by lines(LogWarning) and contains(LogWarning, text); lines accumulate over all loads
    // in a test, so tests compare counts before and after.
    boost::shared_ptr<ConfigTest::RecordingLogger> m_logger = boost::make_shared<ConfigTest::RecordingLogger>();
    // One configuration per test, shared by every load in it; that sharing is what lets tests
    // check what a failed load keeps.
    EngineConfiguration m_config{nullptr, ""};
    // Holds the failure reason from the last load that reported one.
    std::string m_failure;
};

// ---------------------------------------------------------------------------
// Every key: its default when absent, a value that is taken, a value of the
// wrong type and one out of the key's range (both give the default).

struct KeyCase {
    // Dotted path of the JSON object the key is placed in, passed to documentWith.
    const char* section;
    const char* key;
    // Returns the field as a double, so boolean, integer and floating fields share one
    // EXPECT_DOUBLE_EQ.
    std::function<double(const EngineConfiguration&)> read;
    // Expected when the key is absent; the wrong-type and out-of-range loads must also produce
    // this value.
    double absent;
    // Appended verbatim after the key, so a quoted number such as "7" checks that numeric strings
    // are accepted as well.
    const char* given; // JSON literal
    double taken;
    // A literal the key must not accept, such as a string for a boolean, a float for an integer,
    // or an array or object.
    const char* wrongType;
    const char* outOfRange; // nullptr: the type has no range to leave
};

// A free twin of the fixture's stage(); the STAGE lambdas take only the configuration and cannot
// reach the fixture.
const Stage& stageOf(const EngineConfiguration& c, int32_t type)
{
    for (const Stage& s : c.suite().stages())
        if (s.type == type)
            return s;
    throw std::runtime_error("no such stage");
}

// Each macro expands to a captureless lambda that pastes the field name into an accessor chain, so
// a misspelt field fails at compile time rather than in the loop.
#define ENGINE(field) [](const EngineConfiguration& c) { return double(c.suite().engineSettings().field); }
#define STOP(field) [](const EngineConfiguration& c) { return double(c.suite().dynamicSettings().stableStop.field); }
#define DYN(field) [](const EngineConfiguration& c) { return double(c.suite().dynamicSettings().field); }
#define LOADED(field) [](const EngineConfiguration& c) { return double(c.suite().loadedLatencySettings().field); }
#define SELECT(field) [](const EngineConfiguration& c) { return double(c.suite().serverSelectionSettings().field); }
#define LOSS(field) [](const EngineConfiguration& c) { return double(c.suite().packetLoss().field); }
// Looks the stage up again on each read, so the lambda throws if the loaded suite lacks that stage
// type.
#define STAGE(type, field) [](const EngineConfiguration& c) { return double(stageOf(c, StageType::type).field); }

// Engine-level and stage-level sections share key names such as testDurationSeconds and
// packetSizeBytes; these path constants keep the rows for each apart.
const char* const E = "suite.global.engine";
const char* const SS = "suite.global.dynamic.stableStop";
const char* const UP = "suite.global.dynamic.upload";
const char* const DN = "suite.global.dynamic.download";
const char* const LL = "suite.global.loadedLatency";
const char* const SEL = "suite.testStage.serverSelection";
const char* const LAT = "suite.testStage.latency";
const char* const PL = "suite.testStage.packetLoss";
const char* const DL = "suite.testStage.download";
const char* const UL = "suite.testStage.upload";
// 4294967295 equals 2^32 - 1; the socket buffer rows expect it when no size is given.
const double Unset = 4294967295.0;

// Out-of-range literals include one-past values such as 65536, 2147483648 and 4294967296,
// negatives for counts, and 1e999, which exceeds any double. Each row expects the default back
// rather than a wrapped or clamped value.
const KeyCase keyCases[] = {
    {E, "isUploadFirst", ENGINE(isUploadFirst), 0, "true", 1, "\"yes\"", nullptr},
    {E, "isSuperSpeedEnabled", ENGINE(isSuperSpeedEnabled), 1, "\"false\"", 0, "2", nullptr},
    {E, "isIPv6Enabled", ENGINE(isIPv6Enabled), 1, "0", 0, "\"no\"", nullptr},
    {E, "isSimpleProgressEnabled", ENGINE(isSimpleProgressEnabled), 1, "false", 0, "{}", nullptr},
    {E, "testDurationSeconds", ENGINE(testDurationSeconds), 15, "20", 20, "\"abc\"", "65536"},
    {E, "minTestDurationSeconds", ENGINE(minTestDurationSeconds), 5, "\"7\"", 7, "7.5", "-1"},
    {E, "threadCount", ENGINE(threadCount), 1, "4", 4, "\"four\"", "300"},
    {E, "tcpDownloadBufferBytes", ENGINE(tcpDownloadBufferBytes), Unset, "65536", 65536, "true", "3000000000"},
    {E, "tcpUploadBufferBytes", ENGINE(tcpUploadBufferBytes), Unset, "131072", 131072, "\"x\"", "-3000000000"},
    {E, "packetSizeBytes", ENGINE(packetSizeBytes), 32000000, "1000000", 1000000, "\"big\"", "3000000000"},
    {E, "downloadMaxBytesPerConnection", ENGINE(downloadMaxBytesPerConnection), 0, "5000000", 5000000, "[]",
     "2147483648"},
    {E, "uploadMaxBytesPerConnection", ENGINE(uploadMaxBytesPerConnection), 0, "6000000", 6000000, "\"\"",
     "2147483648"},

    {SS, "fastEmaPeriod", STOP(fastEmaPeriod), 12, "10", 10, "\"ten\"", "70000"},
    {SS, "slowEmaPeriod", STOP(slowEmaPeriod), 26, "30", 30, "\"x\"", "-2"},
    {SS, "stopCount", STOP(stopCount), 9, "\"11\"", 11, "1e2", "65536"},
    {SS, "stopDelta", STOP(stopDelta), 420, "300", 300, "\"\"", "100000"},
    {SS, "isEnabled", STOP(isEnabled), 0, "true", 1, "\"on\"", nullptr},
    {SS, "isReportEnabled", STOP(isReportEnabled), 0, "1", 1, "\"True\"", nullptr},
    {SS, "isLoggingEnabled", STOP(isLoggingEnabled), 0, "\"true\"", 1, "3", nullptr},
    {SS, "isAverageUsedForStop", STOP(isAverageUsedForStop), 0, "true", 1, "[]", nullptr},
    {UP, "isScalingEnabled", DYN(upload.isScalingEnabled), 0, "true", 1, "\"yes\"", nullptr},
    {UP, "scalingFactor", DYN(upload.scalingFactor), 100000, "250000", 250000, "\"lots\"",
     "99999999999999999999"},
    {UP, "maxConnections", DYN(upload.maxConnections), 22, "\"30\"", 30, "\"many\"", "256"},
    {DN, "isScalingEnabled", DYN(download.isScalingEnabled), 0, "true", 1, "\"yes\"", nullptr},
    {DN, "scalingFactor", DYN(download.scalingFactor), 100000, "\"50000\"", 50000, "1.5", "1e30"},
    {DN, "maxConnections", DYN(download.maxConnections), 22, "8", 8, "\"x\"", "-1"},

    {LL, "enableTcp", LOADED(enableTcp), 0, "true", 1, "\"yes\"", nullptr},
    {LL, "enableUdp", LOADED(enableUdp), 0, "1", 1, "\"y\"", nullptr},
    {LL, "enableAppleUdp", LOADED(enableAppleUdp), 0, "true", 1, "5", nullptr},
    {LL, "minDelayMicros", LOADED(minDelayMicros), 50000, "10000", 10000, "\"soon\"", "1e40"},
    {LL, "maxDelayMicros", LOADED(maxDelayMicros), 50000, "90000", 90000, "\"later\"", "99999999999999999999"},
    {LL, "minBurstCount", LOADED(minBurstCount), 1, "0", 0, "\"one\"", "2147483648"},
    {LL, "maxBurstCount", LOADED(maxBurstCount), 1, "4", 4, "\"four\"", "2147483648"},

    {SEL, "serverCount", SELECT(serverCount), 10, "5", 5, "\"five\"", "300"},
    {SEL, "pingCount", SELECT(pingCount), 3, "\"6\"", 6, "\"six\"", "256"},
    {SEL, "maxConcurrency", SELECT(maxConcurrency), 10, "2", 2, "\"two\"", "1000"},

    {LAT, "pingCount", STAGE(Latency, pingCount), 5, "10", 10, "\"ten\"", "-1"},
    {LAT, "testDurationSeconds", STAGE(Latency, testDurationSeconds), 15, "8", 8, "\"x\"", "65536"},
    {LAT, "networkTimeout", STAGE(Latency, networkTimeout), 3, "5", 5, "\"x\"", "256"},

    {PL, "pingCount", LOSS(pingCount), 500, "100", 100, "\"x\"", "4294967296"},
    {PL, "packetLossDelayMicroseconds", LOSS(packetLossDelayMicroseconds), 50000, "20000", 20000, "\"x\"",
     "99999999999999999999"},
    {PL, "testDurationSeconds", LOSS(testDurationSeconds), 15, "30", 30, "\"x\"", "65536"},
    {PL, "packetLossSendCutoffPercentage", LOSS(packetLossSendCutoffPercentage), 0.5, "0.75", 0.75, "\"half\"",
     "1e999"},
    {PL, "networkTimeout", LOSS(networkTimeout), 3, "6", 6, "\"x\"", "256"},

    {DL, "threadCount", STAGE(Download, threadCount), 1, "8", 8, "\"x\"", "300"},
    {DL, "testDurationSeconds", STAGE(Download, testDurationSeconds), 15, "10", 10, "\"x\"", "65536"},
    {DL, "minTestDurationSeconds", STAGE(Download, minTestDurationSeconds), 5, "3", 3, "\"x\"", "65536"},
    {DL, "blockSize", STAGE(Download, blockSize), 0, "65536", 65536, "\"x\"", "-1"},
    {DL, "packetSizeBytes", STAGE(Download, packetSizeBytes), 32000000, "1000000", 1000000, "\"x\"",
     "2147483648"},
    {DL, "sendBufferSizeBytes", STAGE(Download, sendBufferSizeBytes), Unset, "4096", 4096, "\"x\"",
     "4294967296"},
    {DL, "recvBufferSizeBytes", STAGE(Download, recvBufferSizeBytes), Unset, "8192", 8192, "\"x\"",
     "4294967296"},
    {DL, "enableKmod", STAGE(Download, enableKmod), 1, "false", 0, "\"off\"", nullptr},
    {DL, "maxBytesPerConnection", STAGE(Download, maxBytesPerConnection), 0, "1000000", 1000000, "\"x\"",
     "2147483648"},

    {UL, "threadCount", STAGE(Upload, threadCount), 1, "6", 6, "\"x\"", "256"},
    {UL, "testDurationSeconds", STAGE(Upload, testDurationSeconds), 15, "12", 12, "\"x\"", "-1"},
    {UL, "minTestDurationSeconds", STAGE(Upload, minTestDurationSeconds), 5, "2", 2, "\"x\"", "-1"},
    {UL, "blockSize", STAGE(Upload, blockSize), 0, "4096", 4096, "\"x\"", "4294967296"},
    {UL, "packetSizeBytes", STAGE(Upload, packetSizeBytes), 32000000, "500000", 500000, "\"x\"", "2147483648"},
    {UL, "sendBufferSizeBytes", STAGE(Upload, sendBufferSizeBytes), Unset, "4096", 4096, "\"x\"", "4294967296"},
    {UL, "recvBufferSizeBytes", STAGE(Upload, recvBufferSizeBytes), Unset, "8192", 8192, "\"x\"", "4294967296"},
    {UL, "enableKmod", STAGE(Upload, enableKmod), 1, "0", 0, "\"x\"", nullptr},
    {UL, "maxBytesPerConnection", STAGE(Upload, maxBytesPerConnection), 0, "2000000", 2000000, "\"x\"",
     "2147483648"},
    {UL, "isServerUploadEnabled", STAGE(Upload, isServerUploadEnabled), 1, "false", 0, "\"x\"", nullptr},
    {UL, "isClientPrimaryMeasureMethod", STAGE(Upload, isClientPrimaryMeasureMethod), 0, "true", 1, "\"x\"",
     nullptr},
};

// Four loads per row all hit the same m_config. The wrong-type load expects the default right
// after a load that set the given value, which proves each load starts the section from defaults
// instead of keeping the previous value.
TEST_F(EngineConfigLoader, EveryKeyHasItsDefaultAndTypeRule)
{
    for (const KeyCase& c : keyCases) {
        SCOPED_TRACE(std::string(c.section) + "." + c.key);
        // For the threadCount row this is "threadCount": so each literal can be appended directly.
        const std::string member = std::string("\"") + c.key + "\":";

        // The unrelated member keeps the section object present but without the key, so this
        // checks a missing key rather than a missing section.
        ASSERT_TRUE(load(documentWith(c.section, "\"unrelated\":1"))) << m_failure;
        EXPECT_DOUBLE_EQ(c.read(m_config), c.absent) << "absent";

        ASSERT_TRUE(load(documentWith(c.section, member + c.given))) << m_failure;
        EXPECT_DOUBLE_EQ(c.read(m_config), c.taken) << "given " << c.given;

        ASSERT_TRUE(load(documentWith(c.section, member + c.wrongType))) << m_failure;
        EXPECT_DOUBLE_EQ(c.read(m_config), c.absent) << "wrong type " << c.wrongType;

        // Rows for boolean keys have no range, so they skip this fourth load.
        if (c.outOfRange) {
            ASSERT_TRUE(load(documentWith(c.section, member + c.outOfRange))) << m_failure;
            EXPECT_DOUBLE_EQ(c.read(m_config), c.absent) << "out of range " << c.outOfRange;
        }
    }
}

// A nested suite.testStage.latency path inside the engine section feeds latencyPingCount,
// separately from the latency stage's own pingCount; both default to 5.
TEST_F(EngineConfigLoader, LatencyPingCountIsReadFromInsideTheEngineSection)
{
    ASSERT_TRUE(load(documentWith("suite.global.engine.suite.testStage.latency", "\"pingCount\":7")));
    EXPECT_EQ(suite().engineSettings().latencyPingCount, 7u);
    EXPECT_EQ(stage(StageType::Latency).pingCount, 5u); // the latency stage has its own key

    // The converse: a pingCount in the top-level latency stage leaves the engine's
    // latencyPingCount at 5.
    ASSERT_TRUE(load(documentWith("suite.testStage.latency", "\"pingCount\":9")));
    EXPECT_EQ(suite().engineSettings().latencyPingCount, 5u);
    EXPECT_EQ(stage(StageType::Latency).pingCount, 9u);
}

TEST_F(EngineConfigLoader, LatencyMethodsAreReadCaseInsensitively)
{
    // Each pair is a JSON literal and the expected latencyMethod value; nullptr means the key is
    // left out. An absent key gives 2, while an unknown name, an empty string or a number gives 0.
    // "MEDIAN" and "median" both give 3, so names are matched regardless of case.
    const std::pair<const char*, int> cases[] = {
        {nullptr, 2}, {"\"MEDIAN\"", 3}, {"\"median\"", 3}, {"\"Min\"", 2},   {"\"mean\"", 0},
        {"\"TrimmedMean\"", 1}, {"\"fastest\"", 0}, {"\"\"", 0},      {"42", 0},
    };
    for (const auto& [value, method] : cases) {
        SCOPED_TRACE(value ? value : "absent");
        // The same literal goes under serverSelection.latencyMethod and under latency.method, so
        // one loop shows both readers agree.
        const std::string selection = value ? std::string("\"latencyMethod\":") + value : "\"x\":1";
        const std::string latency = value ? std::string("\"method\":") + value : "\"x\":1";
        // Written by hand because documentWith takes one section, and this document needs two
        // sibling sections.
        ASSERT_TRUE(load("{\"servers\":[],\"suite\":{\"testStage\":{\"serverSelection\":{" + selection +
                         "},\"latency\":{" + latency + "}}}}"))
            << m_failure;
        EXPECT_EQ(suite().serverSelectionSettings().latencyMethod, method);
        EXPECT_EQ(stage(StageType::Latency).latencyMethod, method);
    }
}

// Engine values become the values of the download and upload stages when those stages give none of
// their own.
TEST_F(EngineConfigLoader, TransferStagesTakeTheirDefaultsFromTheEngineSection)
{
    ASSERT_TRUE(load(documentWith("suite.global.engine",
                                  "\"testDurationSeconds\":20,\"minTestDurationSeconds\":4,\"threadCount\":3,"
                                  "\"tcpDownloadBufferBytes\":1000,\"tcpUploadBufferBytes\":2000,"
                                  "\"packetSizeBytes\":700000,\"downloadMaxBytesPerConnection\":11,"
                                  "\"uploadMaxBytesPerConnection\":22,\"isSuperSpeedEnabled\":false")));
    for (int32_t type : {StageType::Download, StageType::Upload}) {
        SCOPED_TRACE(type);
        const Stage& s = stage(type);
        EXPECT_EQ(s.testDurationSeconds, 20);
        EXPECT_EQ(s.minTestDurationSeconds, 4);
        EXPECT_EQ(s.threadCount, 3);
        EXPECT_EQ(s.sendBufferSizeBytes, 2000u); // the engine's upload buffer
        EXPECT_EQ(s.recvBufferSizeBytes, 1000u); // the engine's download buffer
        EXPECT_EQ(s.packetSizeBytes, 700000u);
        EXPECT_FALSE(s.isSuperSpeedEnabled);
        EXPECT_EQ(s.maxBytesPerConnection, type == StageType::Download ? 11u : 22u);
        // The remaining fields are not set by the engine section and come out at fixed values in
        // both transfer stages.
        EXPECT_EQ(s.networkTimeout, 3);
        EXPECT_EQ(s.samplesPerStage, 20);
        EXPECT_EQ(s.packetLossDelayMicroseconds, 50000);
        EXPECT_FALSE(s.isConnectionRecordingEnabled);
        EXPECT_EQ(s.connectionRecordingIntervalMs, 100);
    }
    // The latency stage and the packet-loss configuration keep their own.
    EXPECT_EQ(stage(StageType::Latency).testDurationSeconds, 15);
    EXPECT_EQ(suite().packetLoss().testDurationSeconds, 15);
}

// The stage's 300 is refused and the result is the engine's 4, not the built-in 1 from the key
// table, so the fallback goes from stage to engine before reaching the built-in default.
TEST_F(EngineConfigLoader, ThreadCountOutOfRangeGivesTheEngineThreadCount)
{
    ASSERT_TRUE(load("{\"servers\":[],\"suite\":{\"global\":{\"engine\":{\"threadCount\":4}},"
                     "\"testStage\":{\"download\":{\"threadCount\":300}}}}"));
    EXPECT_EQ(stage(StageType::Download).threadCount, 4);
}

// A document holding only an empty servers list must still load and give a full default suite.
TEST_F(EngineConfigLoader, OnlyServersGivesEveryDefaultAndThreeStages)
{
    ASSERT_TRUE(load("{\"servers\": []}"));
    EXPECT_TRUE(m_config.loaded());
    EXPECT_TRUE(m_config.serverList().empty());
    // The default order is latency, download, upload; UploadFirstPutsUploadBeforeDownload shows
    // isUploadFirst swapping the last two.
    ASSERT_EQ(suite().stages().size(), 3u);
    EXPECT_EQ(suite().stages()[0].type, StageType::Latency);
    EXPECT_EQ(suite().stages()[1].type, StageType::Download);
    EXPECT_EQ(suite().stages()[2].type, StageType::Upload);
    // 18 splits into the bits 2 and 16, which the flags table below clears with trunc false and
    // schedrt false.
    EXPECT_EQ(suite().stages()[1].transferFlags, 18);
    EXPECT_EQ(suite().stages()[2].transferFlags, 0);
    EXPECT_EQ(suite().stages()[0].transferFlags, 0);
    EXPECT_FALSE(suite().stages()[1].isServerUploadEnabled);
    EXPECT_TRUE(suite().stages()[2].isServerUploadEnabled);
    EXPECT_EQ(suite().stages()[1].isClientPrimaryMeasureMethod, 1);
    EXPECT_EQ(suite().stages()[2].isClientPrimaryMeasureMethod, 0);
    EXPECT_FALSE(suite().isClientPrimaryMeasureMethod(StageType::Upload));
    EXPECT_EQ(suite().packetLoss().type, StageType::PacketLoss);
    EXPECT_EQ(suite().progressRate(), 60);
    EXPECT_EQ(suite().bindSetting().mode, 0);
    EXPECT_FALSE(suite().isCommandRotationEnabled());
    ASSERT_EQ(suite().testServers().size(), 1u);
    // The suite has a 36-character id even though the document gives none.
    EXPECT_EQ(suite().id().size(), 36u);
}

TEST_F(EngineConfigLoader, UploadFirstPutsUploadBeforeDownload)
{
    ASSERT_TRUE(load(documentWith("suite.global.engine", "\"isUploadFirst\":true")));
    ASSERT_EQ(suite().stages().size(), 3u);
    EXPECT_EQ(suite().stages()[0].type, StageType::Latency);
    EXPECT_EQ(suite().stages()[1].type, StageType::Upload);
    EXPECT_EQ(suite().stages()[2].type, StageType::Download);
}

// ---------------------------------------------------------------------------
// Values that would make a stage loop or a draw misbehave are refused with a
// warning and the default is kept.

struct RefusedCase {
    const char* section;
    // One or more members inserted verbatim, so a row can set both ends of a range.
    const char* member;
    std::function<double(const EngineConfiguration&)> read;
    // The value expected after the refusal.
    double kept;
};

// These values have the accepted type, unlike the wrong-type rows, yet they cannot be used, so the
// loader must also log a warning. In the delay rows, min 90000 is above the default max of 50000
// and is refused on its own; when max 80000 is given below min 90000, max is reset to 50000. An
// engine testDurationSeconds of -0 is checked through the download stage, so the refusal reaches
// the stages too.
const RefusedCase refusedCases[] = {
    {E, "\"packetSizeBytes\":0", ENGINE(packetSizeBytes), 32000000},
    {E, "\"packetSizeBytes\":-1", ENGINE(packetSizeBytes), 32000000},
    {E, "\"downloadMaxBytesPerConnection\":-5", ENGINE(downloadMaxBytesPerConnection), 0},
    {E, "\"uploadMaxBytesPerConnection\":\"-1\"", ENGINE(uploadMaxBytesPerConnection), 0},
    {DL, "\"packetSizeBytes\":0", STAGE(Download, packetSizeBytes), 32000000},
    {DL, "\"packetSizeBytes\":-2147483648", STAGE(Download, packetSizeBytes), 32000000},
    {UL, "\"packetSizeBytes\":0", STAGE(Upload, packetSizeBytes), 32000000},
    {UL, "\"packetSizeBytes\":-100", STAGE(Upload, packetSizeBytes), 32000000},
    {DL, "\"maxBytesPerConnection\":-1", STAGE(Download, maxBytesPerConnection), 0},
    {UL, "\"maxBytesPerConnection\":-1", STAGE(Upload, maxBytesPerConnection), 0},
    {SEL, "\"maxConcurrency\":0", SELECT(maxConcurrency), 10},
    // A stage of no length: an upload timed over milliseconds, a download of nothing.
    {E, "\"testDurationSeconds\":0", ENGINE(testDurationSeconds), 15},
    {E, "\"testDurationSeconds\":-0", STAGE(Download, testDurationSeconds), 15},
    {DL, "\"testDurationSeconds\":0", STAGE(Download, testDurationSeconds), 15},
    {UL, "\"testDurationSeconds\":\"0\"", STAGE(Upload, testDurationSeconds), 15},
    {LAT, "\"testDurationSeconds\":0", STAGE(Latency, testDurationSeconds), 15},
    {PL, "\"testDurationSeconds\":-0", LOSS(testDurationSeconds), 15},
    {PL, "\"packetLossDelayMicroseconds\":-1", LOSS(packetLossDelayMicroseconds), 50000},
    {LL, "\"minDelayMicros\":-10", LOADED(minDelayMicros), 50000},
    {LL, "\"minDelayMicros\":90000", LOADED(minDelayMicros), 50000},
    {LL, "\"minDelayMicros\":90000,\"maxDelayMicros\":80000", LOADED(maxDelayMicros), 50000},
    {LL, "\"maxBurstCount\":0", LOADED(maxBurstCount), 1},
    {LL, "\"minBurstCount\":-1,\"maxBurstCount\":-1", LOADED(minBurstCount), 1},
    // Not 4,294,967,295 pings of the legacy HTTP latency test.
    {"suite.global.engine.suite.testStage.latency", "\"pingCount\":-1", ENGINE(latencyPingCount), 5},
    {"suite.global.engine.suite.testStage.latency", "\"pingCount\":\"-2147483648\"", ENGINE(latencyPingCount), 5},
};

// The logger keeps lines from earlier rows, so the warning count is taken before each load and
// must grow after it.
TEST_F(EngineConfigLoader, UnusableSizesAndRangesAreRefusedWithAWarning)
{
    for (const RefusedCase& c : refusedCases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.member);
        const size_t warningsBefore = m_logger->lines(Avemo::LogWarning).size();
        ASSERT_TRUE(load(documentWith(c.section, c.member))) << m_failure;
        EXPECT_DOUBLE_EQ(c.read(m_config), c.kept);
        EXPECT_GT(m_logger->lines(Avemo::LogWarning).size(), warningsBefore);
    }
}

// A packet size of 0 asks for the fixed amount per connection in one
// command; only where there is no such amount is it refused.
TEST_F(EngineConfigLoader, ZeroPacketSizeMeansTheFixedAmountPerConnection)
{
    // download and upload are the packet sizes expected for each stage afterwards; 32000000 is
    // what a stage without a fixed amount keeps.
    const struct {
        const char* section;
        const char* members;
        uint32_t download, upload;
    } cases[] = {
        {DL, "\"packetSizeBytes\":0,\"maxBytesPerConnection\":1000000", 1000000, 32000000},
        {UL, "\"packetSizeBytes\":\"0\",\"maxBytesPerConnection\":2000", 32000000, 2000},
        // The engine's 0 is each stage's default: the download has an
        // amount, the upload has none and keeps the engine's default size.
        {E, "\"packetSizeBytes\":0,\"downloadMaxBytesPerConnection\":5000000", 5000000, 32000000},
        {E, "\"packetSizeBytes\":0,\"uploadMaxBytesPerConnection\":3000", 32000000, 3000},
    };
    // Worked case: the download row with packet size 0 and maxBytesPerConnection 1000000 gives a
    // download packet size of 1000000, while the upload stage keeps 32000000.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const size_t warningsBefore = m_logger->lines(Avemo::LogWarning).size();
        ASSERT_TRUE(load(documentWith(c.section, c.members))) << m_failure;
        EXPECT_EQ(stage(StageType::Download).packetSizeBytes, c.download);
        EXPECT_EQ(stage(StageType::Upload).packetSizeBytes, c.upload);
        // No warning is logged, because a 0 paired with an amount is accepted, unlike the bare 0
        // rows refused earlier.
        EXPECT_EQ(m_logger->lines(Avemo::LogWarning).size(), warningsBefore);
    }
}

// A refused engine value is not passed on to the stages; both stages get 32000000 instead of -1.
TEST_F(EngineConfigLoader, RefusedEnginePacketSizeFallsBackForTheStagesToo)
{
    ASSERT_TRUE(load(documentWith(E, "\"packetSizeBytes\":-1")));
    EXPECT_EQ(stage(StageType::Download).packetSizeBytes, 32000000u);
    EXPECT_EQ(stage(StageType::Upload).packetSizeBytes, 32000000u);
}

// ---------------------------------------------------------------------------

struct FlagsCase {
    const char* section;
    // A JSON value for transferFlags; a non-object such as [] or a member that is not a boolean
    // leaves the flags as they were.
    const char* flags;
    int32_t type;
    // The whole flags value after the load, starting from the stage's default of 18 for download
    // and 0 otherwise.
    int expected;
};

// Worked from the rows: nodelay adds 8 (18 to 26), schedrt false removes 16 (18 to 2), trunc false
// removes 2 and waitall adds 1 (giving 1), and msgmore adds 4. All five set on upload gives
// 1+2+4+8+16 = 31. A string "true" and an integer 1 both count as true, since 30 = 18+8+4.
const FlagsCase flagsCases[] = {
    {DL, "{\"nodelay\":true}", StageType::Download, 26},
    {DL, "{\"schedrt\":false}", StageType::Download, 2},
    {DL, "{\"trunc\":false,\"schedrt\":false,\"waitall\":true}", StageType::Download, 1},
    {DL, "{\"nodelay\":\"yes\",\"trunc\":7,\"bogus\":true}", StageType::Download, 18}, // not booleans: kept
    {DL, "{\"nodelay\":\"true\",\"msgmore\":1}", StageType::Download, 30},
    {DL, "[]", StageType::Download, 18},
    {UL, "{\"msgmore\":true}", StageType::Upload, 4},
    {UL, "{\"waitall\":true,\"nodelay\":true,\"msgmore\":true,\"trunc\":true,\"schedrt\":true}", StageType::Upload,
     31},
    {LAT, "{\"nodelay\":true}", StageType::Latency, 8},
    {LAT, "{\"nodelay\":false}", StageType::Latency, 0},
};

TEST_F(EngineConfigLoader, TransferFlagsSetAndClearSingleBits)
{
    for (const FlagsCase& c : flagsCases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.flags);
        // documentWith gives every row a new document, so each load starts from the stage's
        // default flags.
        ASSERT_TRUE(load(documentWith(c.section, std::string("\"transferFlags\":") + c.flags))) << m_failure;
        EXPECT_EQ(stage(c.type).transferFlags, c.expected);
    }
}

// ---------------------------------------------------------------------------

std::string strategiesDocument(const std::string& strategies, const char* section = DL)
{
    // Places the strategies object in the given section, which is the download stage unless a
    // section is passed.
    return documentWith(section, "\"connectionStrategies\":" + strategies);
}

// Reads the type of the strategy the stage holds for one scope.
int strategyType(const Stage& s, ConnectionScope scope) { return s.connectionStrategies.at(scope)->type; }

// Three scopes are named and three are replaced. A scope with both "use" and "type" becomes a
// lookup that points at the named scope. The round-robin numbers arrive as a number (300) and as a
// numeric string ("2").
TEST_F(EngineConfigLoader, ConnectionStrategiesReplaceTheScopesTheyName)
{
    ASSERT_TRUE(load(strategiesDocument("{\"reconnect\":{\"type\":\"same-server\"},"
                                        "\"scaled\":{\"use\":\"initial\",\"type\":\"round-robin\"},"
                                        "\"initial\":{\"type\":\"round-robin\",\"numServers\":300,\"skip\":\"2\"}}")))
        << m_failure;
    const Stage& download = stage(StageType::Download);
    ASSERT_EQ(download.connectionStrategies.size(), 3u);
    EXPECT_EQ(strategyType(download, ConnectionScope::reconnect), ConnectionStrategy::SameServer);
    ASSERT_EQ(strategyType(download, ConnectionScope::scaled), ConnectionStrategy::Lookup); // "use" wins
    EXPECT_EQ(static_cast<const Avemo::Config::LookupConnectionStrategy&>(
                  *download.connectionStrategies.at(ConnectionScope::scaled))
                  .scope,
              ConnectionScope::initial);
    ASSERT_EQ(strategyType(download, ConnectionScope::initial), ConnectionStrategy::RoundRobin);
    const auto& roundRobin = static_cast<const Avemo::Config::RoundRobinConnectionStrategy&>(
        *download.connectionStrategies.at(ConnectionScope::initial));
    EXPECT_EQ(roundRobin.numServers, 44); // 300 kept in 8 bits
    EXPECT_EQ(roundRobin.skip, 2);
}

// The two numbers are kept in a byte, but a negative one is no number of
// servers: -1 would become a skip of 255.
TEST_F(EngineConfigLoader, NegativeRoundRobinNumbersKeepTheirDefaults)
{
    // Stored in a byte, -3 would become 253 as well, so the loader keeps 10 and 0 and logs a
    // warning for each.
    ASSERT_TRUE(load(strategiesDocument("{\"initial\":{\"type\":\"round-robin\",\"numServers\":-3,"
                                        "\"skip\":\"-1\"}}")))
        << m_failure;
    const auto& roundRobin = static_cast<const Avemo::Config::RoundRobinConnectionStrategy&>(
        *stage(StageType::Download).connectionStrategies.at(ConnectionScope::initial));
    EXPECT_EQ(roundRobin.numServers, 10);
    EXPECT_EQ(roundRobin.skip, 0);
    EXPECT_TRUE(m_logger->contains(Avemo::LogWarning, "Engine config: numServers -3 cannot be used, using 10 instead."));
    EXPECT_TRUE(m_logger->contains(Avemo::LogWarning, "Engine config: skip -1 cannot be used, using 0 instead."));
}

// Only initial is named: round-robin without numbers gets 10 and 0, and the two unnamed scopes
// stay single-server.
TEST_F(EngineConfigLoader, UnnamedScopesKeepTheSingleServerDefault)
{
    ASSERT_TRUE(load(strategiesDocument("{\"initial\":{\"type\":\"round-robin\"}}")));
    const Stage& download = stage(StageType::Download);
    const auto& roundRobin = static_cast<const Avemo::Config::RoundRobinConnectionStrategy&>(
        *download.connectionStrategies.at(ConnectionScope::initial));
    EXPECT_EQ(roundRobin.numServers, 10);
    EXPECT_EQ(roundRobin.skip, 0);
    EXPECT_EQ(strategyType(download, ConnectionScope::scaled), ConnectionStrategy::SingleServer);
    EXPECT_EQ(strategyType(download, ConnectionScope::reconnect), ConnectionStrategy::SingleServer);
}

// The upload stage ignores connectionStrategies entirely, so even an invalid type loads and every
// scope stays single-server.
TEST_F(EngineConfigLoader, UploadConnectionStrategiesAreIgnored)
{
    ASSERT_TRUE(load(strategiesDocument("{\"initial\":{\"type\":\"bogus\"}}", UL))) << m_failure;
    for (ConnectionScope scope : {ConnectionScope::initial, ConnectionScope::scaled, ConnectionScope::reconnect})
        EXPECT_EQ(strategyType(stage(StageType::Upload), scope), ConnectionStrategy::SingleServer);
}

struct StrategyErrorCase {
    // A substring that must appear both in m_failure and in a logged warning.
    const char* strategies;
    const char* reason;
};

// Scope names are case-sensitive, so 'Initial' fails. A 'use' chain that returns to its start
// fails, whether directly or through all three scopes. numServers 256 is reported as '0' because
// it is stored in a byte, where 256 wraps to 0.
const StrategyErrorCase strategyErrorCases[] = {
    {"{\"Initial\":{\"type\":\"single-server\"}}", "connectionStrategies: invalid scope 'Initial'"},
    {"{\"scaled\":{\"use\":\"everything\"}}", "Connection strategy 'scaled': invalid scope 'everything'"},
    {"{\"initial\":{\"type\":\"same-server\"}}",
     "Connection strategy 'same-server' is only valid for the reconnect scope"},
    {"{\"reconnect\":{\"type\":\"fastest\"}}", "Connection strategy 'reconnect': invalid type 'fastest'"},
    {"{\"reconnect\":{\"numServers\":2}}", "Connection strategy 'reconnect': no type provided"},
    {"{\"reconnect\":\"single-server\"}", "Connection strategy 'reconnect': no type provided"},
    // Faults the engine could not survive are refused here as well.
    {"{\"initial\":{\"use\":\"initial\"}}", "Connection strategy 'initial': 'use' leads back to itself"},
    {"{\"initial\":{\"use\":\"scaled\"},\"scaled\":{\"use\":\"reconnect\"},\"reconnect\":{\"use\":\"initial\"}}",
     "'use' leads back to itself"},
    {"{\"initial\":{\"type\":\"round-robin\",\"numServers\":0}}",
     "Connection strategy 'initial': invalid numServers '0'"},
    {"{\"initial\":{\"type\":\"round-robin\",\"numServers\":256}}",
     "Connection strategy 'initial': invalid numServers '0'"},
};

// Unlike the value rows above, a bad strategy fails the whole load instead of falling back to a
// default.
TEST_F(EngineConfigLoader, InvalidConnectionStrategiesFailTheLoadWithTheirReason)
{
    // A first good load supplies an id; every failing row must leave that id in place.
    ASSERT_TRUE(load("{\"servers\":[]}"));
    const std::string idBefore = suite().id();
    for (const StrategyErrorCase& c : strategyErrorCases) {
        SCOPED_TRACE(c.strategies);
        EXPECT_FALSE(load(strategiesDocument(c.strategies)));
        EXPECT_FALSE(m_config.loaded());
        EXPECT_NE(m_failure.find(c.reason), std::string::npos) << m_failure;
        EXPECT_TRUE(m_logger->contains(Avemo::LogWarning, "Engine config json parsing failed."));
        EXPECT_TRUE(m_logger->contains(Avemo::LogWarning, c.reason));
        EXPECT_EQ(suite().id(), idBefore); // the suite part is untouched
    }
}

// scaled uses reconnect, which uses initial; a chain that ends at a scope with its own strategy is
// not a loop.
TEST_F(EngineConfigLoader, UseOfAnotherScopeWithoutALoopIsAccepted)
{
    ASSERT_TRUE(load(strategiesDocument("{\"scaled\":{\"use\":\"reconnect\"},\"reconnect\":{\"use\":\"initial\"}}")))
        << m_failure;
}

// ---------------------------------------------------------------------------

TEST_F(EngineConfigLoader, DocumentsThatFailLeaveTheSuiteAsItWas)
{
    // threadCount 7 is the marker that no failing document may overwrite, even the first one,
    // which asks for 3.
    ASSERT_TRUE(load(documentWith(E, "\"threadCount\":7")));
    const std::string id = suite().id();
    const char* const failing[] = {
        "{\"suite\":{\"global\":{\"engine\":{\"threadCount\":3}}}}", // no "servers"
        "{}",
        "not json",
        "{\"servers\":[}",
        "[1,2,3]",
        "\"servers\"",
    };
    for (const char* text : failing) {
        SCOPED_TRACE(text);
        // Setting loaded to true before each row shows that the failure clears it, rather than the
        // flag still being false from the row before.
        m_config.setLoaded(true);
        EXPECT_FALSE(load(text));
        EXPECT_FALSE(m_config.loaded());
        EXPECT_FALSE(m_failure.empty());
        EXPECT_EQ(suite().engineSettings().threadCount, 7);
        EXPECT_EQ(suite().id(), id);
    }
    EXPECT_TRUE(m_logger->contains(Avemo::LogWarning, "Engine config json parsing failed."));
}

// The one key a document must have: its failure names what is missing or
// what is wrong with it, as a syntax error names its place.
TEST_F(EngineConfigLoader, MissingOrMistypedServersAreNamed)
{
    // m_failure is compared exactly, so the wording of these messages is part of what the loader
    // must keep.
    const struct {
        const char* text;
        const char* failure;
    } cases[] = {
        {"{\"server\":[{\"host\":\"a\"}]}", "the \"servers\" list is missing"},
        {"{\"Servers\":[]}", "the \"servers\" list is missing"},
        {"{}", "the \"servers\" list is missing"},
        {"{\"servers\":5}", "\"servers\" is not a list"},
        {"{\"servers\":\"ts.example:8080\"}", "\"servers\" is not a list"},
        {"{\"servers\":null}", "\"servers\" is not a list"},
        {"[{\"servers\":[]}]", "the document is not a JSON object with a \"servers\" list"},
        {"\"servers\"", "the document is not a JSON object with a \"servers\" list"},
        {"42", "the document is not a JSON object with a \"servers\" list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(load(c.text));
        EXPECT_EQ(m_failure, c.failure);
    }
    // An empty list is a list: the document loads, with no server in it.
    EXPECT_TRUE(load("{\"servers\":[]}")) << m_failure;
}

// Empty text fails without a warning and keeps the server from the earlier load.
TEST_F(EngineConfigLoader, EmptyTextChangesNothingAndLogsNothing)
{
    ASSERT_TRUE(load("{\"servers\":[{\"host\":\"a\"}]}"));
    // A new logger drops the first load's lines, so the empty-warnings check below covers only the
    // empty-text load.
    m_logger = boost::make_shared<ConfigTest::RecordingLogger>();
    Avemo::setGlobalLogger(m_logger);
    EXPECT_FALSE(load(""));
    EXPECT_FALSE(m_config.loaded());
    EXPECT_EQ(m_config.serverList().size(), 1u);
    EXPECT_TRUE(m_logger->lines(Avemo::LogWarning).empty());
}

TEST_F(EngineConfigLoader, ServersAreAppendedAcrossDocumentsInOrder)
{
    // "a:1" is split into host a and port 1, and the id given as the string "2" is read as 2.
    ASSERT_TRUE(load("{\"servers\":[{\"id\":1,\"host\":\"a:1\"},{\"id\":\"2\",\"hostname\":\"b\",\"port\":2}]}"));
    // This document's engine settings apply to the server it appends, so only server 3 has IPv6
    // disabled.
    ASSERT_TRUE(load("{\"suite\":{\"global\":{\"engine\":{\"isIPv6Enabled\":false}}},\"servers\":[{\"id\":3}]}"));
    const auto& servers = m_config.serverList();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].id, 1);
    EXPECT_EQ(servers[0].host, "a");
    EXPECT_EQ(servers[0].port, 1);
    EXPECT_EQ(servers[1].id, 2);
    EXPECT_EQ(servers[1].port, 2);
    EXPECT_FALSE(servers[0].ipv6Disabled);
    EXPECT_TRUE(servers[2].ipv6Disabled); // the second document turned IPv6 off
}

TEST_F(EngineConfigLoader, AStrategyErrorAppendsNoServers)
{
    // The strategies are read before the servers, so nothing is appended here.
    EXPECT_FALSE(load("{\"servers\":[{\"id\":1}],\"suite\":{\"testStage\":{\"download\":"
                      "{\"connectionStrategies\":{\"bogus\":{}}}}}}"));
    // The list is still empty, even though servers comes first in the text.
    EXPECT_TRUE(m_config.serverList().empty());
}

// Given 100000 levels of nesting, the load must fail with a message containing "nests deeper".
TEST_F(EngineConfigLoader, DeeplyNestedDocumentsAreRefusedNotRecursedInto)
{
    const std::string deep = "{\"servers\":[]," + std::string("\"x\":") + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    EXPECT_FALSE(load(deep));
    EXPECT_NE(m_failure.find("nests deeper"), std::string::npos);
    // Brackets inside strings do not count.
    EXPECT_TRUE(load("{\"servers\":[{\"name\":\"" + std::string(200, '[') + "\\\"{\"}]}")) << m_failure;
    // The escaped quote is decoded, so the name is 200 brackets followed by "{, and none of those
    // characters counted toward the depth.
    EXPECT_EQ(m_config.serverList().back().name, std::string(200, '[') + "\"{");
}

} // namespace
