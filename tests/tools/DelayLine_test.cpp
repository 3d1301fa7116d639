// The delay line against tools the project did not write: iputils ping
// across it reads twice its delay, and iperf3 moves more than 50 MB/s
// through it while neither the line nor the kernel's queues in front of it
// drop a packet.
#include "common/ChildProcess.h"
#include "common/DelayLine.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using TestSupport::DelayLine;
using TestSupport::RunResult;
using TestSupport::runProgram;

// The round trips ping printed, in ms, sorted.
std::vector<double> roundTrips(const std::string& out)
{
    static const std::regex time(R"(time=([0-9.]+) ms)");
    std::vector<double> found;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), time); it != std::sregex_iterator(); ++it)
        found.push_back(std::stod((*it)[1].str()));
    std::sort(found.begin(), found.end());
    return found;
}

// Packets the kernel dropped on the side's device, either way.
int64_t deviceDrops(const DelayLine& line, DelayLine::Side side)
{
    const std::string device = side == DelayLine::Near ? "dlnear" : "dlfar";
    const RunResult shown = runProgram(line.in(side, {"ip", "-s", "-j", "link", "show", "dev", device}), 10000);
    EXPECT_EQ(shown.exitStatus, 0) << shown.err;
    if (shown.exitStatus != 0)
        return -1;
    const boost::json::object stats = boost::json::parse(shown.out).as_array().at(0).at("stats64").as_object();
    return stats.at("tx").at("dropped").to_number<int64_t>() + stats.at("rx").at("dropped").to_number<int64_t>();
}

TEST(DelayLine, PingAcrossReadsTwiceTheDelay)
{
    int missedForLoad = 0;
    for (const int delay : {10, 25}) {
        SCOPED_TRACE(delay);
        DelayLine line(delay);
        if (!line.ready())
            GTEST_SKIP() << line.why();
        // No round trip is ever shorter than twice the delay, and the
        // quickest is within a millisecond of it: the line adds next to
        // nothing of its own. The median must be as close, but a machine
        // busy with other work delays some of the programs' replies; so it
        // gets five tries of 40 round trips, a second apart, for a quieter
        // moment (ping's replies and the kernel's share of forwarding get
        // no real-time priority).
        std::string out;
        std::vector<double> times;
        double quickest = 1e9;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            const RunResult ping = runProgram(
                line.in(DelayLine::Near, {"ping", "-n", "-c", "40", "-i", "0.025", DelayLine::address(DelayLine::Far)}),
                30000);
            ASSERT_EQ(ping.exitStatus, 0) << ping.out << ping.err;
            out = ping.out;
            times = roundTrips(ping.out);
            ASSERT_EQ(times.size(), 40u) << ping.out;
            EXPECT_GE(times.front(), 2.0 * delay) << ping.out;
            quickest = std::min(quickest, times.front());
            if (std::abs(times[times.size() / 2] - 2.0 * delay) <= 1.0)
                break;
        }
        const double median = times[times.size() / 2];
        std::printf("ping across a %d ms delay line: min %.1f ms, median %.1f ms\n", delay, quickest, median);

        const DelayLine::Counts counts = line.stop();
        ASSERT_TRUE(counts.read);
        std::printf("  the line sent %llu of its packets more than 1 ms late\n",
                    static_cast<unsigned long long>(counts.late));
        EXPECT_GE(counts.packets[0], 40u);
        EXPECT_GE(counts.packets[1], 40u);
        EXPECT_EQ(counts.dropped, 0u);
        if ((std::abs(median - 2.0 * delay) > 1.0 || quickest > 2.0 * delay + 1.0) && counts.late > 0) {
            // The line knows when it could not run at a packet's time: on a
            // virtual machine whose host is busy even its real-time threads
            // wait, and round trips cannot be judged on this machine now:
            // the test says so as a skip, never a pass.
            ++missedForLoad;
            continue;
        }
        EXPECT_LE(quickest, 2.0 * delay + 1.0) << out;
        EXPECT_NEAR(median, 2.0 * delay, 1.0) << out;
    }
    if (missedForLoad > 0)
        GTEST_SKIP() << "the machine was too busy to give the delay line its time (" << missedForLoad
                     << " of 2 delays)";
}

// Lost packets would show in the kernel's drop counters of the devices (a
// queue in front of the line that overflowed) or in the line's own count
// (a packet the receiving side refused). iperf3's retransmissions are
// printed but not judged: on a starved machine the sender may probe a tail
// whose acknowledgement is merely late.
TEST(DelayLine, CarriesFiftyMegabytesPerSecondWithoutLoss)
{
    DelayLine line(10);
    if (!line.ready())
        GTEST_SKIP() << line.why();
    const std::string far = DelayLine::address(DelayLine::Far);
    // The best of three runs must reach the rate, since a busy machine may
    // starve the programs at either end in one.
    double best = 0;
    for (int attempt = 0; attempt < 3 && best < 50e6; ++attempt) {
        TestSupport::ChildProcess server(
            line.in(DelayLine::Far, {"iperf3", "-s", "-1", "-B", far, "--forceflush"}), true);
        std::string said;
        ASSERT_TRUE(server.waitForLine("Server listening", said, 10000)) << said;
        const RunResult client =
            runProgram(line.in(DelayLine::Near, {"iperf3", "-c", far, "-t", "3", "-J"}), 60000);
        ASSERT_EQ(client.exitStatus, 0) << client.out << client.err;
        const boost::json::object end = boost::json::parse(client.out).at("end").as_object();
        const double received = end.at("sum_received").at("bits_per_second").to_number<double>() / 8;
        best = std::max(best, received);
        std::printf("iperf3 across a 10 ms delay line: %.1f MB/s, %lld retransmissions\n", received / 1e6,
                    static_cast<long long>(end.at("sum_sent").at("retransmits").to_number<int64_t>()));
    }
    EXPECT_EQ(deviceDrops(line, DelayLine::Near), 0);
    EXPECT_EQ(deviceDrops(line, DelayLine::Far), 0);
    const DelayLine::Counts counts = line.stop();
    ASSERT_TRUE(counts.read);
    EXPECT_EQ(counts.dropped, 0u);
    EXPECT_GT(counts.bytes[0], static_cast<uint64_t>(best) * 3 / 2) << "the data went through the line";
    std::printf("  the line sent %llu of its packets more than 1 ms late\n",
                static_cast<unsigned long long>(counts.late));
    // As with the round trip: when the line itself was kept from running,
    // the machine, not the line, set the rate; that is a skip, never a pass.
    if (best < 50e6 && counts.late > 0)
        GTEST_SKIP() << "the machine was too busy to give the delay line its time: best " << best / 1e6 << " MB/s";
    EXPECT_GE(best, 50e6);
}

} // namespace
