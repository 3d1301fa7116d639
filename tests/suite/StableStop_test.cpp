#include "suite/config/ScalingSettings.h"
#include "suite/StableStop.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

Avemo::StableStop defaultDetector(bool active = true)
{
    return Avemo::StableStop(active, 12, 26, 9, 420);
}

// Feeds `speed` every `spacing` microseconds from `from` up to `until`
// (inclusive) and returns the elapsed time at which the detector fired, or -1.
int64_t feed(Avemo::StableStop& detector, int64_t speed, int64_t from, int64_t until, int64_t spacing = 100000)
{
    for (int64_t t = from; t <= until; t += spacing) {
        detector.update(speed, t);
        if (detector.isStable())
            return t;
    }
    return -1;
}

TEST(StableStop, ConstantSpeedBecomesStableAtStep36)
{
    // Reports every 16,666 us, as the monitor ticks at 60 per second: only the
    // first report of each tenth of a second counts as a step.
    auto detector = defaultDetector();
    const int64_t firedAt = feed(detector, 12500000, 0, 10000000, 16666);
    EXPECT_GE(firedAt, 3600000);
    EXPECT_LT(firedAt, 3700000);
    EXPECT_EQ(detector.stepCount(), 36);

    auto stepped = defaultDetector();
    EXPECT_EQ(feed(stepped, 12500000, 100000, 10000000), 3600000);
}

TEST(StableStop, UpdatesCloserThanAStepAreSkipped)
{
    auto detector = defaultDetector();
    for (int64_t t = 0; t <= 1000000; t += 50000)
        detector.update(1000, t);
    EXPECT_EQ(detector.stepCount(), 10); // 21 updates, steps at 100,000 .. 1,000,000
}

TEST(StableStop, InactiveOrZeroSpeedNeverStable)
{
    auto inactive = defaultDetector(false);
    EXPECT_EQ(feed(inactive, 12500000, 0, 20000000), -1);
    EXPECT_EQ(inactive.stepCount(), 0);

    // At speed 0 the threshold is 0, and no difference is below 0.
    auto idle = defaultDetector();
    EXPECT_EQ(feed(idle, 0, 0, 20000000), -1);
}

TEST(StableStop, FarSampleRestartsTheCloseCount)
{
    auto detector = defaultDetector();
    // 26 seeding steps and 5 close checks (steps 27..31).
    EXPECT_EQ(feed(detector, 12500000, 100000, 3100000), -1);
    // Step 32 is far off: the averages split and the count starts again.
    detector.update(50000000, 3200000);
    EXPECT_FALSE(detector.isStable());
    // Back at the old speed the averages need a while to meet again; stable
    // comes only after nine fresh close checks, well after step 36.
    const int64_t firedAt = feed(detector, 12500000, 3300000, 60000000);
    ASSERT_GT(firedAt, 0);
    EXPECT_GE(firedAt, 3300000 + 9 * 100000);
    EXPECT_GT(firedAt, 3600000);
}

TEST(StableStop, StaysStableOnceFired)
{
    auto detector = defaultDetector();
    ASSERT_GT(feed(detector, 1000000, 100000, 5000000), 0);
    detector.update(1, 9000000);
    EXPECT_TRUE(detector.isStable());
}

struct ScalingCase {
    int64_t bandwidth;
    int64_t latency;
    int64_t scalingFactor;
    uint8_t maxConnections;
    bool enabled;
    int expected;
};

class ScalingCount : public testing::TestWithParam<ScalingCase> {};

TEST_P(ScalingCount, IsTheCappedBandwidthDelayProduct)
{
    const ScalingCase& c = GetParam();
    Avemo::ScalingSettings settings;
    settings.isScalingEnabled = c.enabled;
    settings.scalingFactor = c.scalingFactor;
    settings.maxConnections = c.maxConnections;
    EXPECT_EQ(settings.connectionCount(c.bandwidth, c.latency), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScalingCount,
    testing::Values(
        // 12.5 MB/s x 20 ms = 250,000 bytes: 2 connections of 100,000.
        ScalingCase{12500000, 20000, 100000, 22, true, 2},
        // x 200 ms = 25 connections, capped at 22.
        ScalingCase{12500000, 200000, 100000, 22, true, 22},
        // Latency unknown or scaling off: no count.
        ScalingCase{12500000, 0, 100000, 22, true, 0}, ScalingCase{12500000, 200000, 100000, 22, false, 0},
        // 256 and 300 wanted: the cap, not the remainder after 256.
        ScalingCase{25600000, 1000000, 100000, 255, true, 255},
        ScalingCase{30000000, 1000000, 100000, 200, true, 200},
        ScalingCase{int64_t(1) << 62, 1000000, 100000, 22, true, 22},
        // A factor of 0 means one connection covers nothing: the cap.
        ScalingCase{1000, 20000, 0, 22, true, 22},
        // Negative speed never asks for connections.
        ScalingCase{-5000000, 20000, 100000, 22, true, 0}));

TEST(ScalingSettings, EnabledNeedsAKnownLatency)
{
    Avemo::ScalingSettings settings;
    EXPECT_FALSE(settings.isEnabled(20000)); // off by default
    settings.isScalingEnabled = true;
    EXPECT_FALSE(settings.isEnabled(0));
    EXPECT_TRUE(settings.isEnabled(1));
    EXPECT_EQ(settings.scalingFactor, 100000);
    EXPECT_EQ(settings.maxConnections, 22);
}

} // namespace
