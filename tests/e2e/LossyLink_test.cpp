// The download's figure on saturated links that lose segments where tbf's
// queue overflows. After a loss the segments past the hole wait outside
// the receiver's in-order count until the retransmission fills it; counted
// in order, they all land in one report interval, and the best half of the
// stage holds that catch-up: 10 Mbit/s read 9.80 to 10.96 Mbit/s where tbf
// lets through at most 9.56 of payload and iperf3 carried 9.66. Slower and
// faster links, shorter and longer stages keep their figures.
//
// The ground truth is the server's kernel, read by ss every few tens of
// milliseconds during the run: the bytes the client acknowledged, at once
// or selectively (acked + sacked x mss), over the best window of half the
// stage; and what tbf lets through: its rate less each full segment's
// framing (1,448 bytes of payload in 1,514 on the wire), plus its bucket
// once over half the stage.
#include "common/SteadyMillis.h"
#include "e2e/ShapedWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using TestSupport::ShapedLink;

constexpr int Connections = 2;
constexpr double PayloadPerWireByte = 1448.0 / 1514.0;

struct LossyRow {
    const char* name;
    double rateBits;
    const char* burst; // tbf's bucket ("16kb": 16 KiB)
    int burstBytes;
    int seconds; // of the download stage
};

std::ostream& operator<<(std::ostream& out, const LossyRow& row) { return out << row.name; }

std::string document(int seconds)
{
    return R"({"app":{"ispName":"Lossy link"},"suite":{"global":{"engine":{"testDurationSeconds":)" +
           std::to_string(seconds) + R"(,"threadCount":)" + std::to_string(Connections) +
           R"(}},"testStage":{"upload":{"testDurationSeconds":1},"latency":{"pingCount":5},)"
           R"("serverSelection":{"pingCount":3}}},"servers":[{"id":1,"host":"ts-one.kestrun.example:8081",)"
           R"("name":"Lab","sponsor":"Lossy one","country":"Lab"}]})";
}

// The value after `key` in one of ss's lines, 0 when absent.
int64_t field(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key);
    return at == std::string::npos ? 0 : std::atoll(line.c_str() + at + 1 + key.size());
}

struct KernelSample {
    double seconds;
    int64_t arrived; // over every connection of the test server
};

// What the server's kernel saw the client receive, sampled while a run goes
// on: bytes acknowledged plus those selectively acknowledged, summed over
// the test server's connections (the download's carry all but a few lines).
class ServerKernelCounts {
public:
    explicit ServerKernelCounts(const E2e::ShapedWorld& world)
        : m_poller([this, &world] {
              while (!m_stop.load()) {
                  const int64_t before = TestSupport::steadyMillis();
                  const TestSupport::RunResult run = world.onServerSide(
                      {"ss", "-tinH", "state", "established", "( sport = :8081 )"}, 5000);
                  const int64_t after = TestSupport::steadyMillis();
                  std::istringstream lines(run.out);
                  int64_t arrived = 0;
                  for (std::string line; std::getline(lines, line);)
                      arrived += field(line, "bytes_acked:") + field(line, "sacked:") * field(line, "mss:");
                  if (run.exitStatus == 0)
                      m_samples.push_back({(before + after) / 2000.0, arrived});
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~ServerKernelCounts() { stop(); }

    void stop()
    {
        m_stop.store(true);
        if (m_poller.joinable())
            m_poller.join();
    }

    // The best rate (bits per second) over any window of at least
    // `seconds`; the connections of one run only ever add to the sum, so a
    // fall marks connections that closed, and no window spans it.
    double bestWindow(double seconds) const
    {
        double best = 0;
        for (size_t i = 0; i < m_samples.size(); ++i)
            for (size_t j = i + 1; j < m_samples.size(); ++j) {
                if (m_samples[j].arrived < m_samples[j - 1].arrived)
                    break;
                const double span = m_samples[j].seconds - m_samples[i].seconds;
                if (span >= seconds)
                    best = std::max(best, (m_samples[j].arrived - m_samples[i].arrived) * 8.0 / span);
            }
        return best;
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<KernelSample> m_samples;
    std::thread m_poller;
};

class LossyLink : public testing::TestWithParam<LossyRow> {};

TEST_P(LossyLink, DownloadCountsBytesWhenTheyArrive)
{
    const LossyRow& row = GetParam();
    ShapedLink::Shape shape;
    shape.rate = std::to_string(int64_t(row.rateBits)) + "bit";
    shape.burst = row.burst;
    E2e::ShapedWorld world(shape, {{}}, document(row.seconds));
    if (!world.ready())
        GTEST_SKIP() << "no shaped world here: " << world.why();

    const double ceiling = (row.rateBits + row.burstBytes * 8.0 / (row.seconds / 2.0)) * PayloadPerWireByte;
    // Every run must stay under both: a catch-up lifts a figure, a busy
    // machine never does. The margin is 1 % and one tick of the report
    // clock (1/60 s) at either end of the half-stage; the kernel's samples
    // are timed as closely. A stall may lower a run, so one in three must
    // also come within 6 % under the truth.
    const double margin = 1.01 + 2.0 / 60 / row.seconds;
    bool close = false;
    for (int run = 0; run < 3; ++run) {
        ServerKernelCounts kernel(world);
        const TestSupport::RunResult result = world.kestrun({"-s", "1", "-f", "json"});
        kernel.stop();
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        const double figure = E2e::bitsPerSecond(E2e::ShapedWorld::result(result), "download");
        const double truth = kernel.bestWindow(row.seconds / 2.0);
        std::printf("%s: download %.3f Mbit/s, server kernel %.3f over its best half-stage, ceiling %.3f\n",
                    row.name, figure / 1e6, truth / 1e6, ceiling / 1e6);
        ASSERT_GT(truth, 0) << "no reading of the server's kernel";
        EXPECT_LE(figure, margin * truth) << "more than arrived";
        EXPECT_LE(figure, margin * ceiling) << "more than the link carries";
        close = close || figure >= 0.94 * std::min(truth, ceiling);
    }
    EXPECT_TRUE(close) << "every run well below what arrived";
}

INSTANTIATE_TEST_SUITE_P(
    ShapedLinkFigures, LossyLink,
    testing::Values(LossyRow{"TenMegabits", 10e6, "16kb", 16384, 4},
                    LossyRow{"TenMegabitsShortStages", 10e6, "16kb", 16384, 2},
                    LossyRow{"TenMegabitsLongStages", 10e6, "16kb", 16384, 15},
                    LossyRow{"OneMegabit", 1e6, "16kb", 16384, 4},
                    LossyRow{"HundredMegabits", 100e6, "256kb", 262144, 2}),
    [](const testing::TestParamInfo<LossyRow>& info) { return std::string(info.param.name); });

} // namespace
