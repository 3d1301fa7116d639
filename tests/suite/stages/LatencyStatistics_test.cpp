#include "suite/LatencyMethod.h"
#include "suite/stages/LatencyStatistics.h"

#include <gtest/gtest.h>

#include <deque>

using namespace Avemo;

namespace {

struct MethodCase {
    std::deque<int64_t> samples;
    int method;
    int64_t expected;
};

class LatencyByMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(LatencyByMethod, GivesTheStatisticOverTheSamples)
{
    const MethodCase& c = GetParam();
    std::deque<int64_t> samples = c.samples;
    EXPECT_EQ(latencyByMethod(samples, c.method), c.expected);
    // The statistic never reorders the samples: jitter and latest sample
    // read them in arrival order.
    EXPECT_EQ(samples, c.samples);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, LatencyByMethod,
    ::testing::Values(
        // Samples 10, 30, 20 in arrival order.
        MethodCase{{10, 30, 20}, LatencyMean, 20}, MethodCase{{10, 30, 20}, LatencyTrimmedMean, 15},
        MethodCase{{10, 30, 20}, LatencyMin, 10}, MethodCase{{10, 30, 20}, LatencyMedian, 20},
        // Two samples: the median truncates, the trimmed mean is the plain mean.
        MethodCase{{10, 21}, LatencyMedian, 15}, MethodCase{{10, 21}, LatencyTrimmedMean, 15},
        MethodCase{{21, 10}, LatencyMin, 10},
        // Even count above 2: the two central elements of the sorted copy.
        MethodCase{{40, 10, 30, 20}, LatencyMedian, 25}, MethodCase{{40, 10, 30, 20}, LatencyTrimmedMean, 20},
        // The mean truncates.
        MethodCase{{1, 2}, LatencyMean, 1}, MethodCase{{7}, LatencyMedian, 7},
        // The largest sample is dropped once, even when it repeats.
        MethodCase{{50, 10, 50}, LatencyTrimmedMean, 30},
        // Unknown methods and no samples give 0.
        MethodCase{{10, 30, 20}, 4, 0}, MethodCase{{10, 30, 20}, -1, 0}, MethodCase{{}, LatencyMean, 0},
        MethodCase{{}, LatencyTrimmedMean, 0}, MethodCase{{}, LatencyMin, 0}, MethodCase{{}, LatencyMedian, 0}));

TEST(LatencyJitter, IsTheMeanAbsoluteSuccessiveDifference)
{
    EXPECT_EQ(latencyJitter({10, 30, 20}), 15); // (20 + 10) / 2
    EXPECT_EQ(latencyJitter({10, 21}), 11);
    EXPECT_EQ(latencyJitter({30, 10, 30, 10}), 20);
    EXPECT_EQ(latencyJitter({5, 6, 8}), 1); // 3 / 2 truncated
    EXPECT_EQ(latencyJitter({42}), 0);
    EXPECT_EQ(latencyJitter({}), 0);
    // Arrival order matters: the same values sorted have another jitter.
    EXPECT_EQ(latencyJitter({10, 20, 30}), 10);
}

} // namespace
