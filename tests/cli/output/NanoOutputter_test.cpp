/*
 * Drives NanoOutputter through the calls a test run makes and pins the exact text it writes. It
 * writes one "name: value" line per result in raw units, colon-separated transfer lines when
 * progress is on, and log records split by level. Each test builds its writer through the
 * fixture's make, which points it at an in-memory stream and a hand-driven clock. Line spacing
 * therefore depends only on how far a test moves clock->monotonic. Tests change settings before
 * calling make, which hands them to the constructor. The console logger is shared by the whole
 * process, so the fixture installs it and restores its sink and verbosity afterwards.
 */
#include "cli/output/NanoOutputter.h"

#include "OutputTestSupport.h"

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Avemo::Reading;
using Avemo::ServerEntry;
using Avemo::Kestrun::NanoOutputter;
using Avemo::Kestrun::OutputSettings;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using OutputTest::latencyReading;
using OutputTest::transfer;

// Splits the text at each newline. A trailing newline adds no empty element, and empty text gives
// an empty vector.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        found.push_back(line);
    return found;
}

class Legacy : public ::testing::Test {
protected:
    void SetUp() override { OutputTest::installConsoleLogger(); }
    void TearDown() override
    {
        // The console logger outlives the test. Clearing the sink drops any writer a test
        // installed, and resetting verbosity keeps a raised level from leaking into later tests.
        Avemo::CLI::setLogRecordSink(nullptr);
        Avemo::CLI::currentCLILogger()->setVerbosity(1); // back to warnings and errors
    }

    boost::shared_ptr<NanoOutputter> make(bool progressLines)
    {
        // The writer reads its time from the shared ManualClock, so a test advances time only by
        // changing clock->monotonic.
        auto writer = boost::make_shared<NanoOutputter>(settings, clock);
        writer->setOutputStream(&out);
        writer->setProgress(progressLines);
        return writer;
    }

    OutputSettings settings;
    boost::shared_ptr<OutputTest::ManualClock> clock = boost::make_shared<OutputTest::ManualClock>();
    std::ostringstream out;
};

TEST_F(Legacy, ResultLinesInRawUnits)
{
    auto writer = make(false);
    ServerEntry server;
    server.id = 4242;
    server.sponsor = "Acme";
    writer->onServerSelected(server, boost::none, "Loopback ISP");
    // Latency 12900 µs prints as whole milliseconds, 12, with the fraction dropped; jitter 1234 µs
    // prints as 1.23.
    writer->onStageComplete(latencyReading(12900, 1234));
    // Download 12500000 B/s × 8 / 1000 gives 100000 kbps. The upload below, 12499 × 8 / 1000 =
    // 99.992, is printed as 99.
    writer->onStageComplete(transfer(3, 1.0, 12500000, 50000000, 4000000));
    writer->onStageComplete(transfer(4, 1.0, 12499, 50000, 4000000));
    writer->onResultPersisted("abc", "https://r.kestrun.example/abc");
    TestResult result;
    result.packetLoss.lossPercent = 1.5;
    writer->onTestComplete(result);
    EXPECT_THAT(lines(out.str()), ElementsAre("serverid: 4242", "isp: Loopback ISP", "latency: 12", "jitter: 1.23",
                                              "download: 100000", "upload: 99",
                                              "shareUrl: https://r.kestrun.example/abc", "packet loss: 1.50%"));
}

TEST_F(Legacy, NoLossNoShareUrlWithoutTheirFigures)
{
    settings.productName = false;
    auto writer = make(false);
    writer->onResultPersisted("abc", "https://r.kestrun.example/abc");
    writer->onTestComplete(TestResult());
    // With productName off and a default TestResult, nothing is written at all, not even the share
    // URL handed in above.
    EXPECT_EQ(out.str(), "");
}

TEST_F(Legacy, TransferLinesAreSpacedByTheMaximumUpdates)
{
    auto writer = make(true);
    writer->setMaxUpdates(10);
    writer->onTestDuration(15); // a line every 1.5 s at the most
    std::vector<int64_t> printedAt;
    int64_t bytes = 0;
    // 60 readings, one every 250 ms.
    for (int i = 1; i <= 60; ++i) {
        // The clock starts at 1000000 µs, so reading i arrives at 1000000 + i·250000 and reports
        // i·1000000 bytes.
        clock->monotonic += 250000;
        bytes += 1000000;
        // A reading counts as printed when the stream grew during its onProgress call.
        const size_t before = out.str().size();
        writer->onProgress(transfer(3, i / 60.0, 8000000, bytes, i * 250000));
        if (out.str().size() != before)
            printedAt.push_back(clock->monotonic);
    }
    // At least two lines are needed for the gap check to mean anything. More than the maximum of
    // 10 would break the limit.
    ASSERT_GE(printedAt.size(), 2u);
    EXPECT_LE(printedAt.size(), 10u);
    for (size_t i = 1; i < printedAt.size(); ++i)
        EXPECT_GE(printedAt[i] - printedAt[i - 1], 1500000);

    // The final line follows at once, with what came since the last line.
    const size_t before = out.str().size();
    writer->onStageComplete(transfer(3, 1.0, 8000000, bytes, 15000000));
    // Recovers the byte count of the last printed line from its time. For example, a line printed
    // at 14000000 µs gives (13000000) / 250000 = reading 52, so 52000000 bytes. The final line
    // must then carry 60000000 − 52000000 = 8000000 bytes.
    const int64_t lastPrinted = (printedAt.back() - 1000000) / 250000 * 1000000;
    // The closing summary is 8000000 B/s × 8 / 1000 = 64000 kbps.
    EXPECT_THAT(lines(out.str().substr(before)),
                ElementsAre("Download:100%:8000000:" + std::to_string(bytes - lastPrinted), "download: 64000"));
}

TEST_F(Legacy, TransferLinesCarryDeltaBytesPerStage)
{
    auto writer = make(true);
    // Without a maximum every reading that brings new bytes prints, a moment
    // after the last line.
    auto progress = [&](const Reading& reading) {
        // Moving the clock only 1 µs per reading shows that, without setMaxUpdates, no minimum
        // spacing applies.
        clock->monotonic += 1;
        writer->onProgress(reading);
    };
    progress(transfer(3, 0.25, 1000000, 1000, 250000));
    progress(transfer(3, 0.50, 1000000, 1000, 500000)); // unchanged bytes: nothing
    // 0.755 prints as 75%, so the percentage is truncated. 3500 − 1000 = 2500 new bytes.
    progress(transfer(3, 0.755, 1000000, 3500, 750000));
    writer->onStageComplete(transfer(3, 1.0, 1000000, 3500, 750000)); // printed even without new bytes
    progress(transfer(4, 0.5, 2000000, 7000, 500000));
    // The byte counter restarts for the upload stage, so its first line shows all 7000 bytes and
    // this one 9000 − 7000 = 2000. 2000000 B/s gives 16000 kbps.
    writer->onStageComplete(transfer(4, 1.0, 2000000, 9000, 1000000));
    EXPECT_THAT(lines(out.str()), ElementsAre("Download:25%:1000000:1000", "Download:75%:1000000:2500",
                                              "Download:100%:1000000:0", "download: 8000",
                                              "Upload:50%:2000000:7000", "Upload:100%:2000000:2000",
                                              "upload: 16000"))
        << "the upload's first line carries its whole byte count";
}

TEST_F(Legacy, DeltaPerfRateIsZeroWhenNoTimePassed)
{
    // deltaPerf appends the bytes per second since the last line and the seconds that span covers.
    // Both are taken from the readings' elapsed times, not from the clock.
    settings.deltaPerf = true;
    auto writer = make(true);
    // The first line counts from zero: 1000000 bytes over 0.5 s is 2000000 B/s.
    writer->onProgress(transfer(4, 0.5, 2000000, 1000000, 500000));
    clock->monotonic += 250000;
    // 500000 more bytes over 750000 − 500000 µs = 0.25 s is again 2000000 B/s.
    writer->onProgress(transfer(4, 0.75, 2000000, 1500000, 750000));
    // A stable stop: the final reading comes at the elapsed time of the last line.
    writer->onStageComplete(transfer(4, 1.0, 2000000, 1500000, 750000));
    EXPECT_THAT(lines(out.str()), ElementsAre("Upload:50%:2000000:1000000:2000000:0.50",
                                              "Upload:75%:2000000:500000:2000000:0.25", "Upload:100%:2000000:0:0:0.00",
                                              "upload: 16000"));
}

TEST_F(Legacy, WithoutProgressLinesTransfersAreInfoRecords)
{
    // Verbosity 2 lets info records through; TearDown sets it back to 1.
    Avemo::CLI::currentCLILogger()->setVerbosity(2);
    for (bool deltaPerf : {false, true}) {
        // Each pass gets an empty stream and a fresh writer, so the two cases share no counters.
        out.str("");
        settings.deltaPerf = deltaPerf;
        auto writer = make(false);
        // With the writer as log sink, its transfer records reach the captured standard error,
        // while standard output keeps only the summary.
        Avemo::CLI::setLogRecordSink(writer);
        OutputTest::StreamCapture errors(std::cerr);
        writer->onProgress(transfer(3, 0.5, 1000000, 400000, 400000));
        writer->onStageComplete(transfer(3, 1.0, 1000000, 400000, 400000));
        EXPECT_EQ(out.str(), "download: 8000\n");
        // Only the shape of the timestamp is matched, not its value.
        const std::string stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[info\] )";
        // With deltaPerf, 400000 bytes in 0.40 s is 1000000 B/s. The final record brings no new
        // bytes and no elapsed time, so it shows 0 bytes/sec over 0.00s.
        if (deltaPerf)
            EXPECT_THAT(errors.text(),
                        MatchesRegex(stamp + "Download test: Received 400000 bytes\t50% complete\t1000000 bytes/sec\t"
                                             "1000000 bytes/sec in the last 0.40s\n" +
                                     stamp + "Download test: Received 0 bytes\t100% complete\t1000000 bytes/sec\t"
                                             "0 bytes/sec in the last 0.00s\n"));
        else
            EXPECT_THAT(errors.text(),
                        MatchesRegex(stamp + "Download test: Received 400000 bytes\t50% complete\t1000000 bytes/sec avg\n" +
                                     stamp + "Download test: Received 0 bytes\t100% complete\t1000000 bytes/sec avg\n"));
    }
}

TEST_F(Legacy, LogRecordsByLevel)
{
    auto writer = make(false);
    OutputTest::StreamCapture errors(std::cerr);
    // Records passed straight to onLog split by level: debug goes to the writer's stream, warnings
    // to standard error.
    writer->onLog(Avemo::LogDebug, "", "", 1, "to standard output");
    writer->onLog(Avemo::LogWarning, "", "", 2, "to standard error");
    const std::string stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )";
    EXPECT_THAT(out.str(), MatchesRegex(stamp + R"(\[debug\] to standard output
)"));
    EXPECT_THAT(errors.text(), MatchesRegex(stamp + R"(\[warning\] to standard error
)"));
}

TEST_F(Legacy, SelectionDetailsOnlyWhenAsked)
{
    ServerEntry server;
    server.id = 11;
    server.sponsor = "Sponsor one";
    server.name = "Oslo";
    for (bool details : {false, true}) {
        out.str("");
        settings.selectionDetails = details;
        auto writer = make(false);
        writer->onSelectionStart(3);
        // 12345 µs prints as 12.35 ms, rounded to two decimals.
        writer->onServerLatency(server, 12345);
        writer->onServerLatency(server, 0); // a server named on the command line
        writer->onServerFailed(server, Avemo::Error(17, "Timeout occurred in connect."));
        // Only two result lines are expected, because the zero-latency call adds none.
        if (details)
            EXPECT_THAT(lines(out.str()), ElementsAre("Finding best server from 3 options:",
                                                      "selection result: 11; Sponsor one; Oslo: 12.35 ms",
                                                      "selection result: 11; Sponsor one; Oslo: selection failed"));
        else
            EXPECT_EQ(out.str(), "");
    }
}

} // namespace
