#include "suite/stages/StageMetadata.h"
#include "suite/stages/StageUploadTCP.h"
#include "suite/stages/LoopbackPeer.h"
#include "suite/stages/TransferHarness.h"
#include "common/ServerProcess.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using TestServerSupport::ServerProcess;
using TransferTest::Harness;
using TransferTest::StageThread;

boost::shared_ptr<Avemo::StageUploadTCP> makeUpload(Harness& harness, const Avemo::Config::Stage& config,
                                                    const boost::shared_ptr<TransferTest::CountingCalculator>& calculator)
{
    return boost::make_shared<Avemo::StageUploadTCP>(harness.suite(), config, calculator, nullptr,
                                                     harness.resolver(config), harness.listener());
}

boost::shared_ptr<Avemo::StageMetadata> makeMetadata(Harness& harness, const Avemo::Config::Stage& config,
                                                     const boost::shared_ptr<TransferTest::CountingCalculator>& calculator)
{
    Avemo::Config::Stage metadata = config;
    metadata.type = Avemo::Config::StageType::Metadata;
    return boost::make_shared<Avemo::StageMetadata>(harness.suite(), metadata, calculator,
                                                    harness.resolver(metadata), harness.listener());
}

// The client counts what its kernel saw acknowledged after the warm-up,
// plus the command line;
// the server counts everything it received. The server's own measurement,
// read over the statistics connection, lands in the second calculator.
TEST(StageUploadTCP, ClientAndServerMeasurementsAgree)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Upload, 2);
    config.packetSizeBytes = 4000000;
    // Writes of one fixed size, so that the rate holds over the stage: the
    // two measurements cover windows a warm-up apart, and on loopback the
    // writes' size sets the rate.
    config.blockSize = 1480;
    auto clientCalculator = harness.calculator(config);
    auto serverCalculator = harness.calculator(config, 0);
    auto upload = makeUpload(harness, config, clientCalculator);
    auto metadata = makeMetadata(harness, config, serverCalculator);
    {
        StageThread statistics(metadata);
        StageThread uploading(upload);
        ASSERT_TRUE(uploading.join(6000));
        ASSERT_EQ(harness.listener()->completions().size(), 1u);
        EXPECT_TRUE(harness.listener()->errors().empty());
        // The server sends its last samples while the upload winds down.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        metadata->close();
        ASSERT_TRUE(statistics.join(3000));
    }
    const auto uploads = server.records("connection", 2);
    int64_t received = 0;
    for (const auto& record : uploads)
        received += record.at("uploadBytes").to_number<int64_t>();
    const int64_t counted = clientCalculator->given();
    EXPECT_GT(counted, 0);
    EXPECT_LT(counted, received); // the warm-up is left out
    const Avemo::Reading client = clientCalculator->reading();
    const Avemo::Reading measured = serverCalculator->reading();
    ASSERT_GT(measured.bytes, 0);
    EXPECT_LE(measured.bytes, received);
    EXPECT_NEAR(double(measured.averageSpeed), double(client.averageSpeed), 0.25 * double(client.averageSpeed));
}

TEST(StageMetadata, ServerWithoutStatisticsEndsAtOnceAndTheUploadGoesOn)
{
    ServerProcess server({"--no-upload-stats"});
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    const Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Upload, 1);
    auto serverCalculator = harness.calculator(config, 0);
    auto metadata = makeMetadata(harness, config, serverCalculator);
    auto upload = makeUpload(harness, config, harness.calculator(config));
    StageThread statistics(metadata);
    StageThread uploading(upload);
    EXPECT_TRUE(statistics.join(1000));
    EXPECT_TRUE(serverCalculator->totals().empty());
    ASSERT_TRUE(uploading.join(5000));
    EXPECT_EQ(harness.listener()->completions().size(), 1u);
    EXPECT_TRUE(harness.listener()->errors().empty());
}

// Lets a test cut the statistics connection under the reader.
class DroppableMetadata : public Avemo::StageMetadata {
public:
    using StageMetadata::StageMetadata;
    void dropConnection()
    {
        if (const boost::shared_ptr<Avemo::ISocket> connection = socket())
            ::shutdown(connection->descriptor(), SHUT_RDWR);
    }
};

// The statistics connection ends under the reader (it reads 0 bytes from a
// readable socket). The reader reconnects, with a fresh AES key, and resumes
// the series from the last index: the totals keep growing instead of
// starting over.
TEST(StageMetadata, ResumesTheSeriesAfterTheConnectionDrops)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    harness.useAes();
    Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Upload, 2);
    config.packetSizeBytes = 4000000;
    auto serverCalculator = harness.calculator(config, 0);
    Avemo::Config::Stage metadataConfig = config;
    metadataConfig.type = Avemo::Config::StageType::Metadata;
    auto metadata = boost::make_shared<DroppableMetadata>(harness.suite(), metadataConfig, serverCalculator,
                                                          harness.resolver(metadataConfig), harness.listener());
    auto upload = makeUpload(harness, config, harness.calculator(config));
    {
        StageThread statistics(metadata);
        StageThread uploading(upload);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const size_t before = serverCalculator->totals().size();
        metadata->dropConnection();
        ASSERT_TRUE(uploading.join(6000));
        EXPECT_GT(serverCalculator->totals().size(), before + 2) << "no samples after the drop";
        metadata->close();
        ASSERT_TRUE(statistics.join(3000));
    }
    const auto totals = serverCalculator->totals();
    ASSERT_GE(totals.size(), 3u);
    for (size_t i = 1; i < totals.size(); ++i) {
        EXPECT_GE(totals[i].first, totals[i - 1].first) << "sample " << i;
        EXPECT_GE(totals[i].second, totals[i - 1].second) << "sample " << i;
    }
    // Connection records come as connections end: wait for both.
    int statisticsConnections = 0;
    for (int attempt = 0; attempt < 30 && statisticsConnections < 2; ++attempt) {
        statisticsConnections = 0;
        for (const auto& record : server.records("connection", 1, 100)) {
            const auto& commands = record.at("commands").as_object();
            if (commands.contains("UPLOAD_STATS")) {
                ++statisticsConnections;
                EXPECT_EQ(record.at("mode").as_string(), "aes");
            }
        }
        if (statisticsConnections < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(statisticsConnections, 2);
}

// Closed by the runner, the reader ends without reconnecting.
TEST(StageMetadata, StopsWhenClosed)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    const Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Upload, 10);
    auto metadata = makeMetadata(harness, config, harness.calculator(config, 0));
    StageThread statistics(metadata);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    metadata->close();
    ASSERT_TRUE(statistics.join(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int statisticsConnections = 0;
    for (const auto& record : server.records("connection", 1))
        statisticsConnections += record.at("commands").as_object().contains("UPLOAD_STATS") ? 1 : 0;
    EXPECT_EQ(statisticsConnections, 1);
}

// A statistics connection that stays open but says nothing that moves the
// measurement on: the same count again and again, counts going back, or
// lines that are no counts. The reader asks once more, meets the same, and
// abandons the server's measurement, well within two and a half seconds,
// rather than wait on it for the whole stage.
TEST(StageMetadata, StatisticsThatSayNothingNewAreLostLikeSilentOnes)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    };
    const std::string first = R"({"t":"u","b":100000,"e":10,"i":1})";
    std::vector<Case> cases{{"Repeated", {}}, {"GoingBack", {}}, {"NoCounts", {}}};
    for (int i = 2; i < 25; ++i) {
        cases[0].lines.push_back(R"({"t":"u","b":100000,"e":10,"i":)" + std::to_string(i) + "}");
        cases[1].lines.push_back(R"({"t":"u","b":)" + std::to_string(100000 - i) + R"(,"e":)" +
                                 std::to_string(10 - i % 10) + R"(,"i":)" + std::to_string(i) + "}");
        cases[2].lines.push_back("not a count " + std::to_string(i));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> requests{0};
        KestrunTest::LoopbackPeer peer(
            [&](int, const std::string& chunk) -> std::vector<std::string> {
                if (chunk.rfind("HI", 0) == 0)
                    return {"HELLO peer 1.2.3 build\n"};
                if (chunk.rfind("CAPABILITIES", 0) == 0)
                    return {"CAPABILITIES UPLOAD UPLOAD_STATS\n"};
                if (chunk.rfind("UPLOAD_STATS", 0) != 0)
                    return {};
                ++requests;
                std::vector<std::string> pieces{"OK UPLOAD_STATS\n", first + "\n"};
                for (const std::string& line : c.lines)
                    pieces.push_back(line + "\n");
                return pieces;
            },
            20);
        Harness harness(peer.port());
        const Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Upload, 10);
        auto serverCalculator = harness.calculator(config, 0);
        auto metadata = makeMetadata(harness, config, serverCalculator);
        StageThread statistics(metadata);
        const bool ended = statistics.join(2500);
        if (!ended)
            metadata->close();
        EXPECT_TRUE(ended) << "still waiting on the statistics";
        ASSERT_TRUE(statistics.join(3000));
        EXPECT_EQ(requests.load(), 2) << "asked once more";
        EXPECT_FALSE(serverCalculator->isStarted()) << "the server's measurement was abandoned";
        EXPECT_EQ(serverCalculator->reading().progress, 0.0);
        EXPECT_EQ(serverCalculator->totals().size(), 1u) << "only the first count was taken";
    }
}

} // namespace
