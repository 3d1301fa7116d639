// The legacy HTTP test's speed from its 500 ms samples: the pieces and the
// whole, with the worked numbers written out.
#include "cli/LegacySpeed.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace Avemo::Kestrun;

using Samples = std::vector<LegacySample>;

// Samples from (ms, bytes) pairs.
Samples samples(std::initializer_list<std::pair<int64_t, int64_t>> points)
{
    Samples out;
    for (const auto& [ms, bytes] : points)
        out.emplace_back(bytes, ms);
    return out;
}

TEST(LegacySample, HoldsSixtyFourBitCountsInItsTwentyBytes)
{
    const int64_t big = (int64_t(1) << 32) * 3 + 7; // above 2^32
    const LegacySample s(big, 128000);
    EXPECT_EQ(s.bytes(), big);
    EXPECT_EQ(s.millis, 128000u);
    EXPECT_EQ(s.bytesLow, 7u) << "the low word stays where a 32-bit count was";
    EXPECT_EQ(s.spare[0] | s.spare[1], 0u);
}

struct BytesAtCase {
    const char* name;
    int64_t t;
    int64_t expected;
};

class LegacyBytesAt : public testing::TestWithParam<BytesAtCase> {};

TEST_P(LegacyBytesAt, InterpolatesBetweenSamples)
{
    const Samples worker = samples({{200, 1000}, {700, 6000}, {1700, 6100}});
    EXPECT_EQ(legacyBytesAt(worker, GetParam().t), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LegacyBytesAt,
    testing::Values(BytesAtCase{"BeforeTheFirstSample", 199, 0}, BytesAtCase{"AtTheFirstSample", 200, 1000},
                    // 1000 + (450 - 200) / 500 x 5000
                    BytesAtCase{"BetweenTwoSamples", 450, 3500},
                    // 6000 + 333 / 1000 x 100 = 6033.3, truncated
                    BytesAtCase{"TruncatesTheShare", 1033, 6033}, BytesAtCase{"AtTheLastSample", 1700, 6100},
                    BytesAtCase{"AfterTheLastSample", 99999, 6100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyBytesAtNoSamples, IsZero) { EXPECT_EQ(legacyBytesAt({}, 500), 0); }

struct SpeedCase {
    const char* name;
    Samples points;
    int64_t expected;
};

class LegacySpeedTable : public testing::TestWithParam<SpeedCase> {};

TEST_P(LegacySpeedTable, DropsTheTwoFastestRates) { EXPECT_EQ(legacySpeed(GetParam().points), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, LegacySpeedTable,
    testing::Values(
        SpeedCase{"FourSamplesGiveZero", samples({{0, 0}, {1000, 1000}, {2000, 3000}, {3000, 6000}}), 0},
        // Rates 1000, 2000, 3000, 4000 and the 0 slot; the two fastest are
        // dropped and k = ceil(3 x 0.6667) = 3 slots averaged: the 0 slot is
        // one of them. (2000 + 1000 + 0) / 3.
        SpeedCase{"FiveSamplesAverageTheZeroSlot",
                  samples({{0, 0}, {1000, 1000}, {2000, 3000}, {3000, 6000}, {4000, 10000}}), 1000},
        // Rates 1000, 5000, 2000, 4000, 3000: k = ceil(4 x 0.6667) = 3, the
        // third to fifth fastest: (3000 + 2000 + 1000) / 3.
        SpeedCase{"SixSamplesAverageTheThirdToFifth",
                  samples({{0, 0}, {1000, 1000}, {2000, 6000}, {3000, 8000}, {4000, 12000}, {5000, 15000}}),
                  2000},
        // 500 ms steps: rates are per second, not per step.
        SpeedCase{"RatesArePerSecond",
                  samples({{500, 0}, {1000, 500}, {1500, 1000}, {2000, 1500}, {2500, 2000}, {3000, 2500}}),
                  1000},
        // Rates of 2.5 GB/s between samples of counts above 2^32.
        SpeedCase{"CountsAboveTwoToTheThirtyTwo",
                  samples({{0, 5000000000},
                           {1000, 7500000000},
                           {2000, 10000000000},
                           {3000, 12500000000},
                           {4000, 15000000000},
                           {5000, 17500000000}}),
                  2500000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LegacyMaxHalfWindowSpeed, TakesTheFastestPairAtLeastHalfTheDurationApart)
{
    // A 4 s test: pairs must be 2000 ms apart. The burst of 8000 bytes in
    // the 500 ms from 1000 to 1500 is too short to count on its own.
    const Samples aggregate =
        samples({{500, 1000}, {1000, 2000}, {1500, 10000}, {2000, 11000}, {2500, 12000}, {3000, 13000}, {3500, 14000}});
    // Best pair: 1000 -> 3000 ms, (13000 - 2000) / 2 s.
    EXPECT_EQ(legacyMaxHalfWindowSpeed(aggregate, 4000), 5500);
    // A 1 s test lets the burst itself count: 8000 bytes in 0.5 s.
    EXPECT_EQ(legacyMaxHalfWindowSpeed(aggregate, 1000), 16000);
    // No pair is 20 s apart.
    EXPECT_EQ(legacyMaxHalfWindowSpeed(aggregate, 40000), 0);
    EXPECT_EQ(legacyMaxHalfWindowSpeed({}, 4000), 0);
}

TEST(LegacyTestSpeed, SumsTheWorkersOnOneTimeline)
{
    // Two workers of 1,000,000 and 500,000 bytes/s, each sampled at its own
    // times; the second ends early. The timeline runs at 500, 1000, ...
    // 2500 ms (below the last time, 3000 ms).
    const Samples a = samples(
        {{0, 0}, {500, 500000}, {1000, 1000000}, {1500, 1500000}, {2000, 2000000}, {3000, 3000000}});
    const Samples b = samples({{0, 0}, {250, 125000}, {1250, 625000}, {2250, 1125000}, {2500, 1250000}});
    const LegacyDirectionFigures figures = legacyTestSpeed({a, b}, true, 3);
    EXPECT_EQ(figures.bytes, 4250000);
    EXPECT_EQ(figures.lastMillis, 3000);
    EXPECT_EQ(figures.average, 1416666);
    // The timeline climbs 1,500,000 bytes/s throughout: so does every
    // window of at least 1.5 s.
    EXPECT_EQ(figures.rate, 1500000);
    EXPECT_EQ(figures.speed, 1500000);

    // Five points: four equal rates and the 0 slot, (1.5 M + 1.5 M + 0) / 3.
    const LegacyDirectionFigures trimmed = legacyTestSpeed({a, b}, false, 3);
    EXPECT_EQ(trimmed.rate, 1000000);
    EXPECT_EQ(trimmed.speed, trimmed.average) << "never below the plain average";
}

TEST(LegacyTestSpeed, NeverBelowTheAverage)
{
    // All the bytes arrive in the last moments: every window is slower than
    // the whole.
    const Samples late = samples({{0, 0}, {500, 0}, {1000, 0}, {1500, 0}, {2000, 0}, {2990, 30000000}});
    const LegacyDirectionFigures figures = legacyTestSpeed({late}, true, 6);
    EXPECT_EQ(figures.rate, 0) << "no pair is 3 s apart";
    EXPECT_EQ(figures.average, 10033444);
    EXPECT_EQ(figures.speed, figures.average);
}

TEST(LegacyTestSpeed, CountsAboveTwoToTheThirtyTwo)
{
    // Two connections of 2 GB/s for 3 s: 12 GB together.
    Samples worker;
    for (int64_t ms = 0; ms <= 3000; ms += 500)
        worker.emplace_back(ms * 2000000, ms);
    const LegacyDirectionFigures figures = legacyTestSpeed({worker, worker}, true, 3);
    EXPECT_EQ(figures.bytes, 12000000000);
    EXPECT_EQ(figures.average, 4000000000);
    EXPECT_EQ(figures.rate, 4000000000);
    EXPECT_EQ(figures.speed, 4000000000);
}

TEST(LegacyTestSpeed, NoDataWithoutATimedSample)
{
    // A worker whose stage ended before its first byte has one sample at 0.
    EXPECT_FALSE(legacyTestSpeed({samples({{0, 0}}), samples({{0, 0}})}, true, 3).hasData());
    EXPECT_FALSE(legacyTestSpeed({Samples{}}, true, 3).hasData());
    EXPECT_FALSE(legacyTestSpeed({}, false, 3).hasData());
    const LegacyDirectionFigures one = legacyTestSpeed({samples({{0, 0}, {20, 1000}})}, true, 3);
    ASSERT_TRUE(one.hasData());
    EXPECT_EQ(one.speed, 50000) << "too short for a timeline: the average alone";
}

TEST(LegacyTestSpeed, BytesWithinTheFirstMillisecondAreAMeasurement)
{
    // Both workers had all their bytes before the first millisecond ended:
    // no sample has a time above 0.
    const LegacyDirectionFigures figures =
        legacyTestSpeed({samples({{0, 0}, {0, 1000000}}), samples({{0, 500000}})}, false, 3);
    ASSERT_TRUE(figures.hasData());
    EXPECT_EQ(figures.bytes, 1500000);
    EXPECT_EQ(figures.lastMillis, 0);
    EXPECT_EQ(figures.speed, 1500000000) << "1.5 MB in at most a millisecond";
}

TEST(LegacyTestSpeed, TimelineIsBoundedToItsStore)
{
    // A worker sampled for 200 s: the timeline stops at 256 points (128 s).
    Samples worker;
    for (int64_t ms = 0; ms <= 200000; ms += 1000)
        worker.emplace_back(ms * 1000, ms);
    const LegacyDirectionFigures figures = legacyTestSpeed({worker}, false, 200);
    EXPECT_EQ(figures.lastMillis, 200000);
    EXPECT_EQ(figures.rate, 1000000);
    EXPECT_EQ(figures.speed, 1000000);
}

} // namespace
