// The transfer stages under the threaded stage runner, against the real
// test server: a reset connection is replaced, and an upload carries both
// the server's and the client's measurement.
#include "suite/ThreadedStage.h"
#include "suite/stages/StageDownloadTCP.h"
#include "suite/stages/StageMetadata.h"
#include "suite/stages/StagePrimerTCP.h"
#include "suite/stages/StageUploadTCP.h"
#include "suite/stages/TransferHarness.h"
#include "suite/stats/SuiteStats.h"
#include "suite/stats/ThroughputStats.h"
#include "common/ServerProcess.h"
#include "common/Tries.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace {

using TestServerSupport::ServerProcess;
using TransferTest::Harness;

// The runner making the transfer stage objects.
class TransferRunner : public Avemo::ThreadedStage {
public:
    using ThreadedStage::ThreadedStage;

protected:
    boost::shared_ptr<Avemo::BaseStage> createStage(const Avemo::Config::Stage& config,
                                                    const boost::shared_ptr<Avemo::ThroughputCalculator>& calculator,
                                                    Avemo::ConnectionScope scope,
                                                    const boost::shared_ptr<Avemo::IProgressListener>& listener) override
    {
        boost::shared_ptr<Avemo::EngineStats::ConnectionStats> connection;
        if (auto stats = boost::dynamic_pointer_cast<Avemo::EngineStats::ThroughputStats>(stageStats()))
            connection = stats->newConnection();
        const auto& resolver = strategyFor(scope);
        switch (config.type) {
        case Avemo::Config::StageType::Primer:
            return boost::make_shared<Avemo::StagePrimerTCP>(m_suite, config, calculator, connection, resolver,
                                                             listener);
        case Avemo::Config::StageType::Download:
            return boost::make_shared<Avemo::StageDownloadTCP>(m_suite, config, calculator, connection, resolver,
                                                               listener);
        case Avemo::Config::StageType::Upload:
            return boost::make_shared<Avemo::StageUploadTCP>(m_suite, config, calculator, connection, resolver,
                                                             listener);
        case Avemo::Config::StageType::Metadata:
            return boost::make_shared<Avemo::StageMetadata>(m_suite, config, calculator, resolver, listener);
        default:
            return boost::shared_ptr<Avemo::BaseStage>();
        }
    }
};

boost::shared_ptr<TransferRunner> startRunner(Harness& harness, const Avemo::Config::Stage& config)
{
    const auto resolver = harness.resolver(config);
    auto runner = boost::make_shared<TransferRunner>(
        harness.suite(), config, resolver, resolver,
        boost::make_shared<Avemo::EngineStats::SuiteStats>(harness.suite()->threadFactory()));
    runner->start();
    return runner;
}

// The server resets the connection after 6 MB; at 80 Mbit/s that is after
// 0.6 s of a 1.2 s stage. The runner replaces it and the stage completes.
// On a starved machine the server's pace slips and a stage can end before
// the reset: such a try shows nothing either way, so there are three.
TEST(TransferRunner, AResetDownloadConnectionIsReplaced)
{
    const std::string missed = TestSupport::missedOnEveryTry(3, [] {
        ServerProcess server({"--rate-mbit", "80", "--reset-after-bytes", "6000000"});
        EXPECT_TRUE(server.running());
        Harness harness(server.port());
        const Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, 1);
        auto runner = startRunner(harness, config);
        EXPECT_TRUE(harness.listener()->waitForEnd(6000));
        EXPECT_TRUE(harness.listener()->errors().empty());
        const auto completions = harness.listener()->completions();
        runner->closeAll();
        int resets = 0;
        for (const auto& record : server.records("connection", 2))
            resets += record.at("end").as_string() == "reset-after-bytes" ? 1 : 0;
        if (completions.size() != 1)
            return std::to_string(completions.size()) + " completions";
        // Every reset the server made is a failure the stage counted.
        EXPECT_EQ(completions[0].connectionFailures, resets);
        return resets == 1 ? std::string() : std::to_string(resets) + " resets";
    });
    EXPECT_EQ(missed, "") << "one reset, counted and replaced";
}

// A two-second upload over two connections whose figure is the server's
// measurement; the one completion it delivered.
std::optional<Avemo::Reading> serverMeasuredUpload(const ServerProcess& server)
{
    Harness harness(server.port());
    Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Upload, 2, 2);
    config.packetSizeBytes = 4000000;
    config.isServerUploadEnabled = true;
    config.isClientPrimaryMeasureMethod = 0;
    auto runner = startRunner(harness, config);
    EXPECT_TRUE(harness.listener()->waitForEnd(8000));
    EXPECT_TRUE(harness.listener()->errors().empty());
    runner->closeAll();
    const auto completions = harness.listener()->completions();
    EXPECT_EQ(completions.size(), 1u);
    return completions.size() == 1 ? std::optional<Avemo::Reading>(completions[0]) : std::nullopt;
}

TEST(TransferRunner, UploadDeliversTheServerMeasurementWithTheClientsBesideIt)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    const auto completion = serverMeasuredUpload(server);
    ASSERT_TRUE(completion);
    const Avemo::Reading& result = *completion;
    EXPECT_EQ(result.measuredBy, 0u);
    ASSERT_TRUE(result.companion);
    EXPECT_EQ(result.companion->measuredBy, 1u);
    EXPECT_GT(result.bytes, 0);
    EXPECT_GT(result.companion->bytes, 0);
    EXPECT_NEAR(double(result.averageSpeed), double(result.companion->averageSpeed),
                0.25 * double(result.companion->averageSpeed));
}

// The server's statistics are lost 600 ms into a 2 s upload, for good:
// their connection closed (and refused again), or kept open and silent
// (and silent again when asked anew). The upload's figure is then the
// client's own, over the whole stage, not the server's last reading.
TEST(TransferRunner, LostServerMeasurementFallsBackToTheClientsWholeStage)
{
    struct Loss {
        const char* flag;
        const char* recordKind;
        const char* key;
        const char* value;
    };
    for (const Loss& loss : {Loss{"--cut-upload-stats-ms", "connection", "end", "upload-stats-cut"},
                             Loss{"--silence-upload-stats-ms", "upload-stats-silenced", "event", "upload-stats-silenced"}}) {
        SCOPED_TRACE(loss.flag);
        ServerProcess server({loss.flag, "600"});
        ASSERT_TRUE(server.running());
        const auto completion = serverMeasuredUpload(server);
        ASSERT_TRUE(completion);
        EXPECT_EQ(completion->measuredBy, 1u);
        const Avemo::Reading& result = *completion;
        EXPECT_FALSE(result.companion);
        EXPECT_EQ(result.progress, 1.0);
        EXPECT_GE(result.elapsed, 1900000) << "measured over the whole stage";
        EXPECT_GT(result.bytes, 0);
        EXPECT_TRUE(server.findRecord(loss.recordKind, loss.key, loss.value)) << "the statistics were not lost";
    }
}

// A server that never answers UPLOAD: each connection's whole request
// arrives within the first moments of a 2 s stage (shorter than the
// connections' time-out), then the connection waits for a reply. Whether
// the figure is the server's or the client's own, a figure of nothing
// moving after megabytes went out is no measurement: the stage fails as the
// time-out would have failed it, never a completion of 0.
TEST(TransferRunner, UploadNeverAnsweredIsAnErrorNotAFigureOfNothing)
{
    for (const bool serverStatistics : {true, false}) {
        SCOPED_TRACE(serverStatistics ? "server's figure" : "client's figure");
        std::vector<std::string> flags{"--stall", "UPLOAD"};
        if (!serverStatistics)
            flags.push_back("--no-upload-stats");
        ServerProcess server(flags);
        ASSERT_TRUE(server.running());
        Harness harness(server.port());
        Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Upload, 2, 2);
        config.packetSizeBytes = 4000000;
        config.isServerUploadEnabled = serverStatistics;
        config.isClientPrimaryMeasureMethod = serverStatistics ? 0 : 1;
        auto runner = startRunner(harness, config);
        EXPECT_TRUE(harness.listener()->waitForEnd(8000));
        runner->closeAll();
        EXPECT_TRUE(harness.listener()->completions().empty());
        const auto errors = harness.listener()->errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code(), 4);
        EXPECT_EQ(errors[0].message().rfind("Cannot read: ", 0), 0u) << errors[0].message();
        // Said with how long the requests waited (most of the 2 s stage),
        // or, when a connection's own read time-out came first, with that.
        const std::regex said(R"(Cannot read: Timed out after (\d+) ms: (no reply to the upload request )"
                              R"(\(Connection timed out\)|nothing received \(Resource temporarily unavailable\)))");
        std::smatch m;
        const std::string described = errors[0].describe();
        ASSERT_TRUE(std::regex_match(described, m, said)) << described;
        EXPECT_GE(std::stoi(m[1].str()), 500) << described;
        EXPECT_LE(std::stoi(m[1].str()), 4000) << described;
        // Each upload connection is logged when it ends.
        int64_t received = 0;
        for (int wait = 0; wait < 30 && received < 2 * 4000000; ++wait) {
            if (wait > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            received = 0;
            for (const auto& record : server.records("connection", 1))
                received += record.at("uploadBytes").to_number<int64_t>();
        }
        EXPECT_GE(received, 2 * 4000000) << "the requests went out whole";
    }
}

} // namespace
