/*
 * Checks the console text HumanReadableOutputter writes for a run: the server and ISP lines,
 * latency, a progress bar redrawn in place with carriage returns, final transfer lines, packet
 * loss and the share URL. A ManualClock shared by the fixture decides when a bar may be redrawn,
 * so tests advance its monotonic time in microseconds to pass or stay within the 100 ms gap.
 * segments() splits the raw output at each CR and LF to show every drawn state, while screen()
 * gives only what a terminal would finally show. Other tests cover rate units, failure lines, log
 * records interleaved with the bar, selection details, and a progress thread racing with log
 * records.
 */
#include "cli/output/HumanReadableOutputter.h"

#include "OutputTestSupport.h"

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

using Avemo::Reading;
using Avemo::ServerEntry;
using Avemo::Kestrun::HumanReadableOutputter;
using Avemo::Kestrun::OutputSettings;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using OutputTest::latencyReading;
using OutputTest::server;
using OutputTest::transfer;

// A loss of -1 stands for a loss that was not measured and prints as "Not available.".
TestResult resultWithLoss(double loss)
{
    TestResult result;
    result.packetLoss.lossPercent = loss;
    return result;
}

class HumanReadable : public ::testing::Test {
protected:
    void SetUp() override { OutputTest::installConsoleLogger(); }
    void TearDown() override { Avemo::CLI::setLogRecordSink(nullptr); }

    // The writer also becomes the log record sink, so onLog output lands in out; the unit name is
    // looked up into settings.rateUnit.
    boost::shared_ptr<HumanReadableOutputter> make(bool progressShown, const std::string& unit = "Mbps")
    {
        OutputSettings settings;
        lookupRateUnit(settings.rateUnit, unit);
        auto writer = boost::make_shared<HumanReadableOutputter>(settings, progressShown, clock);
        writer->setOutputStream(&out);
        Avemo::CLI::setLogRecordSink(writer);
        return writer;
    }
    std::vector<std::string> screen() const { return OutputTest::screenLines(out.str()); }
    // The pieces of output between carriage returns and newlines, as written.
    std::vector<std::string> segments() const
    {
        std::vector<std::string> parts;
        std::string part;
        for (char c : out.str()) {
            if (c == '\r' || c == '\n') {
                if (!part.empty())
                    parts.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        if (!part.empty())
            parts.push_back(part);
        return parts;
    }

    boost::shared_ptr<OutputTest::ManualClock> clock = boost::make_shared<OutputTest::ManualClock>();
    std::ostringstream out;
};

// 12500000 bytes/s shows as 100.00 Mbps; the 20-cell bar has 8 '=' at 42% (8.4 cut down) and 20 at
// 100%; 15600000 bytes show as 15.6 MB.
TEST_F(HumanReadable, ScriptedRunShowsServerLatencyBarAndFinalLines)
{
    auto writer = make(true);
    writer->onServerSelected(server(42, "Acme", "Springfield"), boost::none, "Example ISP");
    writer->onStageComplete(latencyReading(12340, 1500));
    writer->onProgress(transfer(3, 0.42, 12500000, 5000000));
    clock->monotonic += 50000; // within 100 ms: not drawn
    writer->onProgress(transfer(3, 0.5, 12600000, 6000000));
    // Now 110 ms after the first draw, so this reading is drawn.
    clock->monotonic += 60000;
    writer->onProgress(transfer(3, 1.0, 12500000, 15600000));
    writer->onStageComplete(transfer(3, 1.0, 12500000, 15600000));
    writer->onTestComplete(resultWithLoss(0.0));

    const std::vector<std::string> parts = segments();
    // Seven pieces because the 0.5 reading was skipped by the 100 ms gap.
    ASSERT_EQ(parts.size(), 7u) << out.str();
    EXPECT_EQ(parts[0], "     Server: Acme - Springfield (id = 42)");
    EXPECT_EQ(parts[1], "        ISP: Example ISP");
    EXPECT_EQ(parts[2], "    Latency:    12.34 ms   (1.50 ms jitter)");
    EXPECT_THAT(parts[3], MatchesRegex(R"(   Download:   100\.00 Mbps \[========[-\\|/]           \] 42%  )"));
    EXPECT_THAT(parts[4], MatchesRegex(R"(   Download:   100\.00 Mbps \[====================[-\\|/]\] 100%  )"));
    // The 30 trailing spaces blank out what is left of the longer bar line; screen() trims them.
    EXPECT_EQ(parts[5], "   Download:   100.00 Mbps (data used: 15.6 MB ) " + std::string(30, ' '));
    EXPECT_EQ(parts[6], "Packet Loss:     0.0%");

    EXPECT_THAT(screen(), ElementsAre("     Server: Acme - Springfield (id = 42)", "        ISP: Example ISP",
                                      "    Latency:    12.34 ms   (1.50 ms jitter)",
                                      "   Download:   100.00 Mbps (data used: 15.6 MB )", "Packet Loss:     0.0%"));
}

// The final line is written even at the same clock instant as the last draw; without progress
// display it is the only line.
TEST_F(HumanReadable, FinalLineIsPrintedRightAfterADrawAndWithoutProgressDisplay)
{
    for (bool shown : {true, false}) {
        out.str("");
        auto writer = make(shown);
        writer->onProgress(transfer(4, 0.3, 1000000, 100));
        writer->onStageComplete(transfer(4, 1.0, 1000000, 2000000)); // same instant as the draw
        const std::vector<std::string> parts = segments();
        ASSERT_EQ(parts.size(), shown ? 2u : 1u) << out.str();
        // 1000000 bytes/s is 8.00 Mbps and 2000000 bytes 2.0 MB.
        EXPECT_EQ(parts.back(), "     Upload:     8.00 Mbps (data used: 2.0 MB ) " + std::string(30, ' '));
    }
}

// A list of n servers is reported as n-1 additional ones, singular for one; with zero or one
// server nothing is added and the final note is a lone space.
TEST_F(HumanReadable, AdditionalServersInProgressAndFinalLines)
{
    struct Case {
        size_t servers;
        const char* progressTail;
        const char* finalNote;
    };
    for (const Case& c : {Case{3, " - 2 additional servers", "; 2 additional servers"},
                          Case{2, " - 1 additional server", "; 1 additional server"}, Case{1, "", " "},
                          Case{0, "", " "}}) {
        out.str("");
        clock->monotonic += 1000000;
        auto writer = make(true);
        // 125000 bytes/s is 1.00 Mbps; 10% gives 2 '=' of 20; 1000 bytes show as 1.0 kB.
        Reading progress = transfer(3, 0.1, 125000, 1000);
        progress.servers = std::vector<ServerEntry>(c.servers, server(1, "S", "N"));
        writer->onProgress(progress);
        writer->onStageComplete(transfer(3, 1.0, 125000, 1000));
        const std::vector<std::string> parts = segments();
        ASSERT_EQ(parts.size(), 2u) << out.str();
        EXPECT_THAT(parts[0], MatchesRegex(R"(   Download:     1\.00 Mbps \[==[-\\|/]                 \] 10%  )" +
                                           std::string(c.progressTail)));
        EXPECT_EQ(parts[1], "   Download:     1.00 Mbps (data used: 1.0 kB" + std::string(c.finalNote) + ") " +
                                std::string(30, ' '))
            << c.servers;
    }
}

// With Mibps, 1 << 20 bytes/s shows as 8.00 Mibps and 3 << 19 bytes as 1.5 MiB, and the latency,
// jitter and loss fields shift their padding by one column.
TEST_F(HumanReadable, BinaryUnitMovesThePaddingAndUsesBinaryDataUnits)
{
    auto writer = make(true, "Mibps");
    writer->onStageComplete(latencyReading(12340, 1500));
    writer->onStageComplete(transfer(3, 1.0, 1 << 20, 3 << 19));
    writer->onTestComplete(resultWithLoss(2.5));
    EXPECT_THAT(screen(), ElementsAre("    Latency:   12.34 ms   ( 1.50 ms jitter)",
                                      "   Download:    8.00 Mibps (data used: 1.5 MiB )", "Packet Loss:    2.5%"));
}

// The URL line appears only after onResultPersisted has given a share URL.
TEST_F(HumanReadable, PacketLossUnavailableAndShareUrl)
{
    auto writer = make(false);
    writer->onResultPersisted("123", "https://r.test/result/123");
    writer->onTestComplete(resultWithLoss(-1.0));
    EXPECT_THAT(screen(), ElementsAre("Packet Loss: Not available.", " Result URL: https://r.test/result/123"));

    out.str("");
    auto quiet = make(false);
    quiet->onTestComplete(resultWithLoss(-1.0));
    EXPECT_THAT(screen(), ElementsAre("Packet Loss: Not available.")) << "no share URL, no URL line";
}

// A debug record drawn over a live bar first blanks the line with CR, 60 spaces, CR, then goes to
// the output stream; a warning goes to standard error.
TEST_F(HumanReadable, LogRecordDuringProgressClearsTheLineFirst)
{
    auto writer = make(true);
    writer->onProgress(transfer(3, 0.42, 12500000, 5000000));
    OutputTest::StreamCapture errors(std::cerr);
    writer->onLog(Avemo::LogDebug, "", "", 1, "to standard output");
    writer->onLog(Avemo::LogWarning, "", "", 2, "to standard error");
    EXPECT_EQ(errors.text(), "[warning] to standard error\n");
    const std::string text = out.str();
    const size_t clear = text.find("\r" + std::string(60, ' ') + "\r");
    ASSERT_NE(clear, std::string::npos) << text;
    // 62 skips the leading CR, the 60 spaces and the closing CR.
    EXPECT_EQ(text.substr(clear + 62), "[debug] to standard output\n");
    EXPECT_THAT(screen(), ElementsAre("[debug] to standard output"));
}

// The FAILED line is padded with 43 spaces to cover a bar; which stage it names comes from the
// error code when it names one, otherwise from a running stage.
TEST_F(HumanReadable, FailedLineNamesTheStageThatFailed)
{
    const std::string blanks(43, ' ');
    {
        // The upload fails before its first progress: the last reading is the
        // download's final one, but the error's code names the upload.
        auto writer = make(true);
        writer->onStageComplete(transfer(3, 1.0, 125000, 1000));
        out.str("");
        OutputTest::StreamCapture errors(std::cerr);
        writer->onError("Cannot write: Broken pipe", Avemo::Error(4, "Cannot write: "));
        EXPECT_EQ(out.str(), "\r     Upload: FAILED " + blanks + "\n");
        EXPECT_EQ(errors.text(), "[error] Cannot write: Broken pipe\n");
    }
    {
        // An error without a stage code after a completed stage: no stage is
        // blamed, and nothing claims the download failed.
        auto writer = make(true);
        writer->onStageComplete(transfer(3, 1.0, 125000, 1000));
        out.str("");
        OutputTest::StreamCapture errors(std::cerr);
        writer->onError("Cannot open socket", Avemo::Error(17, "Cannot open socket"));
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(errors.text(), "[error] Cannot open socket\n");
    }
    {
        // While a stage runs, its own label.
        clock->monotonic += 1000000;
        auto writer = make(true);
        writer->onProgress(transfer(4, 0.5, 125000, 1000));
        out.str("");
        OutputTest::StreamCapture errors(std::cerr);
        writer->onError("Timeout occurred in connect.", Avemo::Error(17, "Timeout occurred in connect."));
        EXPECT_EQ(out.str(), "\r     Upload: FAILED " + blanks + "\n");
    }
}

// Nothing is printed without selectionDetails; with it, latency 12345 µs shows as 12.35 ms, a zero
// latency gets no line, and a failure prints "Failed" before the server name.
TEST_F(HumanReadable, SelectionDetailsOnlyWhenAsked)
{
    for (bool details : {false, true}) {
        out.str("");
        OutputSettings settings;
        settings.selectionDetails = details;
        HumanReadableOutputter writer(settings, false, clock);
        writer.setOutputStream(&out);
        writer.onSelectionStart(2);
        writer.onServerLatency(server(7, "Acme", "Springfield"), 12345);
        writer.onServerLatency(server(8, "Named", "Server"), 0);
        writer.onServerFailed(server(1234567, "Gone", "Nowhere"), Avemo::Error(17, "x"));
        if (details)
            EXPECT_THAT(screen(), ElementsAre("Selecting server:", "          7:  12.35 ms; Acme - Springfield",
                                              "     1234567: Failed; Gone - Nowhere"));
        else
            EXPECT_EQ(out.str(), "");
    }
}

} // namespace

namespace {

// A stream buffer that several threads may write to, like standard output.
class LockedBuffer : public std::stringbuf {
protected:
    // Both write paths of stringbuf lock one mutex, so text from the progress thread and the
    // logging thread cannot corrupt the buffer.
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override
    {
        std::lock_guard<std::recursive_mutex> guard(m_mutex);
        return std::stringbuf::overflow(c);
    }

private:
    std::recursive_mutex m_mutex;
};

// Each read moves time on 150 ms, so every progress reading clears the 100 ms redraw gap; the
// counter is atomic in case two threads read it.
class SteppingClock : public OutputTest::ManualClock {
public:
    int64_t monotonicMicros() override { return m_now += 150000; }

private:
    std::atomic<int64_t> m_now{0};
};

// 200 progress readings race with 50 warnings; every 50th reading carries two servers, which the
// final line still reports though the completed reading has none.
TEST(HumanReadableThreads, LogRecordsWhileAnotherThreadDrawsProgress)
{
    OutputTest::installConsoleLogger();
    LockedBuffer buffer;
    std::ostream stream(&buffer);
    auto writer = boost::make_shared<HumanReadableOutputter>(OutputSettings(), true, boost::make_shared<SteppingClock>());
    writer->setOutputStream(&stream);
    OutputTest::StreamCapture errors(std::cerr);

    std::thread progress([&] {
        for (int i = 1; i <= 200; ++i) {
            Reading reading = transfer(3, i / 200.0, 125000, i * 1000);
            if (i % 50 == 0)
                reading.servers = std::vector<ServerEntry>(2, server(1, "S", "N"));
            writer->onProgress(reading);
        }
    });
    for (int i = 0; i < 50; ++i)
        writer->onLog(Avemo::LogWarning, "", "", i, "note " + std::to_string(i));
    progress.join();
    writer->onStageComplete(transfer(3, 1.0, 125000, 200000));

    const std::string logged = errors.text();
    // Exactly 50 lines on standard error: no record was lost or split by the concurrent drawing.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 50);
    EXPECT_NE(logged.find("[warning] note 49\n"), std::string::npos);
    const std::vector<std::string> screenText = OutputTest::screenLines(buffer.str());
    ASSERT_FALSE(screenText.empty());
    // 200000 bytes show as 200.0 kB; the two kept servers give one additional server.
    EXPECT_EQ(screenText.back(), "   Download:     1.00 Mbps (data used: 200.0 kB; 1 additional server)");
}

} // namespace
