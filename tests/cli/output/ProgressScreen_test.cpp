// The progress display as a person sees it: a scripted run drawn into a real
// terminal (a detached tmux pane), whose final screen is then read back.
#include "cli/output/HumanReadableOutputter.h"

#include "OutputTestSupport.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Avemo::Reading;
using Avemo::Kestrun::HumanReadableOutputter;
using Avemo::Kestrun::OutputSettings;

// Set only in the child run; without it DemoRun skips.
const char* const kDemoVariable = "KESTRUN_PROGRESS_DEMO";
// Echoed after the child exits, so the poller can tell when drawing has finished.
const char* const kDoneMarker = "KESTRUN-DEMO-DONE";

// Like OutputTest::transfer, but the elapsed time stays at the Reading default.
Reading transfer(uint32_t stageType, double progress, int64_t bandwidth, int64_t bytes)
{
    Reading reading;
    reading.stageType = stageType;
    reading.progress = progress;
    reading.bandwidth = bandwidth;
    reading.bytes = bytes;
    return reading;
}

// Runs only inside the terminal that FinalScreenInTerminal opens.
TEST(ProgressScreen, DemoRun)
{
    if (!std::getenv(kDemoVariable))
        GTEST_SKIP() << "drawn only inside the terminal test";
    OutputTest::installConsoleLogger();
    auto clock = boost::make_shared<OutputTest::ManualClock>();
    // The writer is also made the log sink below, so the warning logged mid-upload is drawn
    // through it.
    auto writer = boost::make_shared<HumanReadableOutputter>(OutputSettings(), true, clock);
    Avemo::CLI::setLogRecordSink(writer);

    Avemo::ServerEntry server;
    server.id = 42;
    server.sponsor = "Acme";
    server.name = "Springfield";
    writer->onServerSelected(server, boost::none, "Example ISP");
    writer->onStageComplete(Reading(12340, 12340, 0, 0, 1000, 1500, 1.0, 0, Avemo::Error()));
    for (int step = 1; step <= 10; ++step) {
        clock->monotonic += 200000;
        writer->onProgress(transfer(3, step / 10.0, 12500000, step * 1560000));
    }
    // 12500000 B/s × 8 = 100.00 Mbps, and 15600000 bytes shows as 15.6 MB in the expected screen.
    writer->onStageComplete(transfer(3, 1.0, 12500000, 15600000));
    for (int step = 1; step <= 5; ++step) {
        clock->monotonic += 200000;
        writer->onProgress(transfer(4, step / 10.0, 6250000, step * 780000));
    }
    // Logged while an upload progress line is on screen. The expected screen shows it on its own
    // line, above the upload result.
    AVEMO_LOG(Avemo::LogWarning, "upload is slow");
    clock->monotonic += 200000;
    writer->onProgress(transfer(4, 0.7, 6250000, 5460000));
    // 6250000 B/s × 8 = 50.00 Mbps, and 7800000 bytes shows as 7.8 MB.
    writer->onStageComplete(transfer(4, 1.0, 6250000, 7800000));
    TestResult result;
    result.packetLoss.lossPercent = 0.0;
    writer->onTestComplete(result);
    // Flushes standard output before the sink is cleared and the process goes on to exit.
    std::cout << std::flush;
    Avemo::CLI::setLogRecordSink(nullptr);
}

// Returns the command's standard output read to the end, or an empty string if popen fails. The
// unique_ptr runs pclose on every return.
std::string run(const std::string& command)
{
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return output;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
        output.append(buffer.data(), n);
    return output;
}

std::string selfPath()
{
    std::array<char, 4096> path{};
    // readlink returns a length and writes no terminator, so the string is built from n bytes. One
    // byte of the buffer is held back.
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string();
}

// tmux returns already-rendered rows, so only trailing blanks need dropping here, with no
// carriage-return handling.
std::vector<std::string> rightTrimmedLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t end = line.find_last_not_of(' ');
        lines.push_back(end == std::string::npos ? "" : line.substr(0, end + 1));
    }
    return lines;
}

TEST(ProgressScreen, FinalScreenInTerminal)
{
    // Inside the child this test skips, so it never opens another terminal.
    if (std::getenv(kDemoVariable))
        GTEST_SKIP();
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    const std::string exe = selfPath();
    ASSERT_FALSE(exe.empty());

    // A tmux server of our own, so that nothing else is touched.
    const std::string tmux = "tmux -L kestrun-output-" + std::to_string(getpid()) + " -f /dev/null";
    // The child runs only DemoRun, then prints the marker and sleeps 60 s, so the pane stays open
    // long enough to be captured.
    const std::string inner = std::string("env ") + kDemoVariable + "=1 '" + exe +
                              "' --gtest_filter=ProgressScreen.DemoRun --gtest_brief=1; echo " + kDoneMarker +
                              "; sleep 60";
    // The detached session is 120 columns by 40 rows, wide enough that no expected line wraps.
    ASSERT_EQ(std::system((tmux + " new-session -d -s demo -x 120 -y 40 \"" + inner + "\" >/dev/null 2>&1").c_str()),
              0);

    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the pane every 100 ms for up to 60 s, stopping once the marker appears.
    while (std::chrono::steady_clock::now() < deadline) {
        screen = run(tmux + " capture-pane -p -t demo 2>/dev/null");
        if (screen.find(kDoneMarker) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The server is killed before any assertion, so a failure cannot leave it running.
    std::system((tmux + " kill-server >/dev/null 2>&1").c_str());
    ASSERT_NE(screen.find(kDoneMarker), std::string::npos) << "the run did not finish in time:\n" << screen;

    const std::vector<std::string> lines = rightTrimmedLines(screen);
    const std::vector<std::string> expected = {
        "     Server: Acme - Springfield (id = 42)",
        "        ISP: Example ISP",
        "    Latency:    12.34 ms   (1.50 ms jitter)",
        "   Download:   100.00 Mbps (data used: 15.6 MB )",
        "[warning] upload is slow",
        "     Upload:    50.00 Mbps (data used: 7.8 MB )",
        "Packet Loss:     0.0%",
    };
    // Matching starts at the first expected line, because other output can come before the drawn
    // result.
    auto first = std::find(lines.begin(), lines.end(), expected.front());
    ASSERT_NE(first, lines.end()) << screen;
    ASSERT_GE(static_cast<size_t>(lines.end() - first), expected.size()) << screen;
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(expected.size())), expected) << screen;
    // A percent sign followed by blanks marks a progress line left behind. After trimming, the
    // result lines end right at their percent sign.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("%  "), std::string::npos) << "a progress line was left on the screen: " << line;
}

} // namespace
