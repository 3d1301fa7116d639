#include "suite/ThroughputCalculator.h"
#include "suite/posix/ThreadFactory.h"
#include "support/PausingClock.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Avemo::ThroughputCalculator;
using Avemo::ThroughputSample;

class FakeClock : public Avemo::ISystemClock {
public:
    std::atomic<int64_t> monotonic{1000000};
    int64_t wallClockMicros() override { return 1700000000000000; }
    std::string formatLocalTime(bool) override { return std::string(); }
    int64_t monotonicMicros() override { return monotonic.load(); }
    int64_t wallClockMillis() override { return 1700000000000; }
    std::string monotonicClockName() override { return "fake:monotonic"; }
};

constexpr int64_t T0 = 1000000; // engine time at which each measurement starts
constexpr int64_t Second = 1000000;

struct CalculatorSpec {
    int64_t bytesPerConnection = 0;
    int64_t durationSeconds = 15;
    int64_t minDurationSeconds = 5;
    uint8_t connections = 1;
    bool stableStop = false;
    bool record = false;
    int64_t recordIntervalMs = 100;
};

class CalculatorTest : public testing::Test {
protected:
    boost::shared_ptr<ThroughputCalculator> make(const CalculatorSpec& spec)
    {
        auto detector = boost::make_shared<Avemo::StableStop>(spec.stableStop, 12, 26, 9, 420);
        return boost::make_shared<ThroughputCalculator>(threads, suiteClock, detector, spec.bytesPerConnection,
                                                        spec.durationSeconds, spec.minDurationSeconds,
                                                        spec.connections, 3, spec.record, spec.recordIntervalMs, 1);
    }

    // Starts at T0, then adds speeds[k] bytes at T0 + (k + 1) seconds.
    static Avemo::Reading feedPerSecond(ThroughputCalculator& calculator, const std::vector<int64_t>& speeds)
    {
        calculator.addBytesAt(0, T0, 1);
        Avemo::Reading last;
        for (size_t k = 0; k < speeds.size(); ++k)
            last = calculator.addBytesAt(speeds[k], T0 + static_cast<int64_t>(k + 1) * Second, 1).reading;
        return last;
    }

    Avemo::Posix::ThreadFactory threads;
    boost::shared_ptr<FakeClock> systemClock = boost::make_shared<FakeClock>();
    boost::shared_ptr<Avemo::SuiteClock> suiteClock =
        boost::make_shared<Avemo::SuiteClock>(Avemo::SuiteClock::Monotonic, systemClock);
};

struct ProgressCase {
    int64_t bytesPerConnection;
    uint8_t connections;
    int64_t durationSeconds;
    int64_t minDurationSeconds;
    int64_t bytes;
    int64_t elapsed;
    double expected;
};

class ProgressTable : public CalculatorTest, public testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTable, EndsAtDurationOrTargetButNotBeforeMinimum)
{
    const ProgressCase& c = GetParam();
    CalculatorSpec spec;
    spec.bytesPerConnection = c.bytesPerConnection;
    spec.connections = c.connections;
    spec.durationSeconds = c.durationSeconds;
    spec.minDurationSeconds = c.minDurationSeconds;
    EXPECT_DOUBLE_EQ(make(spec)->computeProgress(c.bytes, c.elapsed), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgressTable,
    testing::Values(
        // 15 s, at least 5 s, target 100 MB: the target reached at 3 s waits for 5 s.
        ProgressCase{100000000, 1, 15, 5, 100000000, 3 * Second, 0.6},
        ProgressCase{100000000, 1, 15, 5, 100000000, 5 * Second, 1.0},
        // Behind the target, time carries it.
        ProgressCase{100000000, 1, 15, 5, 10000000, 3 * Second, 0.2},
        ProgressCase{100000000, 1, 15, 5, 10000000, 30 * Second, 1.0},
        // The target is per connection.
        ProgressCase{50000000, 4, 15, 5, 100000000, 10 * Second, 2.0 / 3.0},
        // No target: time alone.
        ProgressCase{0, 1, 15, 5, 999999999, 7500000, 0.5},
        // No minimum: the target ends it at once.
        ProgressCase{1000, 1, 15, 0, 1000, Second, 1.0},
        // No duration (traceroute): a number, never NaN.
        ProgressCase{0, 1, 0, 5, 0, Second, 1.0}));

TEST_F(CalculatorTest, NoDurationAtTimeZeroIsNoProgress)
{
    CalculatorSpec spec;
    spec.durationSeconds = 0;
    EXPECT_EQ(make(spec)->computeProgress(0, 0), 0.0);
}

TEST_F(CalculatorTest, FirstAddOnlyStartsTheMeasurement)
{
    auto calculator = make(CalculatorSpec());
    const auto first = calculator->addBytesAt(123456, T0, 1);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.reading.bytes, 0);
    EXPECT_TRUE(calculator->isStarted());
    const auto second = calculator->addBytesAt(1000, T0 + Second, 1);
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.reading.bytes, 1000);
    EXPECT_EQ(second.reading.elapsed, Second);
    EXPECT_EQ(second.reading.averageSpeed, 1000);
    EXPECT_EQ(second.reading.stageType, 3u);
}

TEST_F(CalculatorTest, SampleGridEveryFivePercentNeverCloserThanFour)
{
    CalculatorSpec spec;
    spec.durationSeconds = 20;
    auto calculator = make(spec);
    calculator->addBytesAt(0, T0, 1);
    for (int64_t t = 1; t <= 220; ++t) // every 0.1 s, past the end
        calculator->addBytesAt(100000, T0 + t * 100000, 1);

    const auto samples = calculator->samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_LE(samples.size(), 20u);
    EXPECT_GE(samples.size(), 19u);
    double previous = 0.0;
    for (const ThroughputSample& s : samples) {
        const double p = calculator->computeProgress(s.bytes, s.elapsed);
        EXPECT_GT(p, previous + 0.04) << "sample at " << s.elapsed;
        previous = p;
    }
    EXPECT_GT(calculator->computeProgress(samples.front().bytes, samples.front().elapsed), 0.04);
    EXPECT_EQ(samples.front().elapsed, 900000); // 0.045: the first step above 0.04
    EXPECT_EQ(samples.front().speed, 1000000);
}

struct TrimmedCase {
    std::vector<int64_t> speeds;
    int64_t expected;
};

class TrimmedMeanTable : public testing::TestWithParam<TrimmedCase> {};

TEST_P(TrimmedMeanTable, DropsTheTwoFastestAndAveragesTwoThirds)
{
    std::deque<ThroughputSample> samples;
    int64_t elapsed = 0;
    for (int64_t speed : GetParam().speeds) {
        ThroughputSample s;
        s.elapsed = (elapsed += Second);
        s.speed = speed;
        samples.push_back(s);
    }
    EXPECT_EQ(ThroughputCalculator::trimmedMean(samples), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, TrimmedMeanTable,
                         testing::Values(TrimmedCase{{100, 90, 80, 70, 60, 50, 40, 30}, 65},
                                         TrimmedCase{{30, 100, 50, 90, 40, 80, 60, 70}, 65},
                                         TrimmedCase{{100, 90, 80}, 0},
                                         // Four samples: two remain, n = ceil(4/3) = 2.
                                         TrimmedCase{{10, 20, 30, 40}, 15},
                                         // A shrinking server total: a negative mean, not a huge one.
                                         TrimmedCase{{-10, -20, -30, -40}, -35}));

TEST_F(CalculatorTest, TrimmedMeanFromFedSamples)
{
    CalculatorSpec spec;
    spec.durationSeconds = 20;
    auto calculator = make(spec);
    const auto reading = feedPerSecond(*calculator, {100, 90, 80, 70, 60, 50, 40, 30});
    EXPECT_EQ(calculator->samples().size(), 8u);
    EXPECT_EQ(reading.trimmedMeanSpeed, 65);
    EXPECT_EQ(reading.sampleCount, 8u);
}

// 16 s stage, one sample per second at progress k/16: every number below is exact.
struct BlendCase {
    std::vector<int64_t> speeds;
    bool useMaxHalfWindow;
    int64_t trimmedMean;
    int64_t maxHalfWindow;
    int64_t bandwidth;
};

class BlendTable : public CalculatorTest, public testing::WithParamInterface<BlendCase> {};

TEST_P(BlendTable, ReportedSpeedIsOnlyPulledUpTowardTheEstimate)
{
    const BlendCase& c = GetParam();
    CalculatorSpec spec;
    spec.durationSeconds = 16;
    auto calculator = make(spec);
    calculator->setEstimator(c.useMaxHalfWindow);
    const auto reading = feedPerSecond(*calculator, c.speeds);
    EXPECT_EQ(reading.trimmedMeanSpeed, c.trimmedMean);
    EXPECT_EQ(reading.maxHalfWindowSpeed, c.maxHalfWindow);
    EXPECT_EQ(reading.bandwidth, c.bandwidth);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlendTable,
    testing::Values(
        // Falling speeds at 7 s (p = 7/16): overall 112,000, since the third
        // sample 88,000, current 0.125 x 112,000 + 0.875 x 88,000 = 91,000;
        // the trimmed mean 104,000 pulls it to 0.5625 x 91,000 + 0.4375 x 104,000.
        BlendCase{{160000, 144000, 128000, 112000, 96000, 80000, 64000}, false, 104000, 0, 96687},
        // Rising speeds: current 133,000 is above the estimate and stays.
        BlendCase{{64000, 80000, 96000, 112000, 128000, 144000, 160000}, false, 104000, 0, 133000},
        // With three samples there is no estimate: the overall speed.
        BlendCase{{100000, 50000, 30000}, false, 0, 0, 60000},
        // Pairs at least half the progress apart: (1 s, 9 s) at 200,000,
        // (1 s, 10 s) at 188,888 and (2 s, 10 s) at 187,500. At 10 s
        // (p = 0.625) the current speed is the one since 3 s, 1,300,000 / 7 s
        // = 185,714, pulled to 0.375 x 185,714 + 0.625 x 200,000.
        BlendCase{{100000, 200000, 200000, 200000, 200000, 200000, 200000, 200000, 200000, 100000},
                  true, 200000, 200000, 194642}));

TEST_F(CalculatorTest, ZeroElapsedGivesZeroSpeedNotADivisionByZero)
{
    auto calculator = make(CalculatorSpec());
    calculator->setTotalAt(5000000, 0, T0, 1);
    const auto reading = calculator->reading();
    EXPECT_EQ(reading.bytes, 5000000);
    EXPECT_EQ(reading.elapsed, 0);
    EXPECT_EQ(reading.averageSpeed, 0);
    EXPECT_EQ(reading.bandwidth, 0);
}

TEST_F(CalculatorTest, SetTotalMeasuresOverTheGivenTimeAndRestarts)
{
    auto calculator = make(CalculatorSpec());
    calculator->setTotalAt(2000000, 2 * Second, T0 + 10 * Second, 1);
    auto reading = calculator->reading();
    EXPECT_EQ(reading.elapsed, 2 * Second);
    EXPECT_EQ(reading.averageSpeed, 1000000);
    EXPECT_EQ(calculator->startTime(), T0 + 8 * Second);
    EXPECT_TRUE(calculator->isStarted());

    calculator->setTotalAt(8000000, 8 * Second, T0 + 16 * Second, 1); // a sample at p = 8/15
    ASSERT_FALSE(calculator->samples().empty());
    calculator->setTotalAt(0, 0, T0 + 17 * Second, 1);
    EXPECT_TRUE(calculator->samples().empty());
    EXPECT_FALSE(calculator->isStarted());
}

// The server's totals of a 4 s stage came every 50 ms up to 1 s; then the
// process was stopped for 4 s and the lines sent meanwhile are read on the
// continue. Whichever comes first, such a total or the monitor's frozen
// update, the stage keeps what was known before the stop.
TEST_F(CalculatorTest, TotalsReadAfterTheStageEndedAreNotTaken)
{
    for (const bool totalFirst : {true, false}) {
        SCOPED_TRACE(totalFirst ? "a total first" : "the monitor first");
        CalculatorSpec spec;
        spec.durationSeconds = 4;
        spec.minDurationSeconds = 1;
        auto calculator = make(spec);
        for (int64_t t = Second / 20; t <= Second; t += Second / 20)
            calculator->setTotalAt(t * 12, t, T0 + t, 1); // 12 MB/s
        const Avemo::Reading before = calculator->reading();
        ASSERT_LT(before.progress, 1.0);
        if (!totalFirst)
            calculator->update(T0 + 5 * Second, true);
        calculator->setTotalAt(Second * 12, 5 * Second, T0 + 5 * Second, 1); // the stop's idle seconds
        calculator->update(T0 + 5 * Second + 1000, true);
        const Avemo::Reading after = calculator->reading();
        EXPECT_EQ(after.progress, 1.0);
        EXPECT_EQ(after.bytes, before.bytes);
        EXPECT_EQ(after.elapsed, before.elapsed);
        EXPECT_EQ(after.bandwidth, before.bandwidth);
        EXPECT_EQ(calculator->lastTotalTime(), T0 + Second);
    }
}

TEST_F(CalculatorTest, AbandonedMeasurementGivesNoFigure)
{
    auto calculator = make(CalculatorSpec());
    calculator->setTotalAt(2000000, 2 * Second, T0 + 10 * Second, 1);
    calculator->setTotalAt(8000000, 8 * Second, T0 + 16 * Second, 1);
    ASSERT_GT(calculator->reading().progress, 0.0);

    calculator->abandon();
    Avemo::Reading reading = calculator->reading();
    EXPECT_EQ(reading.progress, 0.0);
    EXPECT_EQ(reading.bandwidth, 0);
    EXPECT_EQ(reading.bytes, 0);
    EXPECT_EQ(reading.elapsed, 0);
    EXPECT_EQ(reading.stageType, 3u);
    EXPECT_FALSE(calculator->isStarted());
    EXPECT_TRUE(calculator->samples().empty());
    // Whatever still arrives from the lost source is not taken up again.
    calculator->setTotalAt(9000000, 9 * Second, T0 + 17 * Second, 1);
    EXPECT_EQ(calculator->reading().progress, 0.0);
    EXPECT_FALSE(calculator->isStarted());
}

TEST_F(CalculatorTest, ReportsReachingBackBeforeTheStartCountOnlyTheirPartAfterIt)
{
    auto calculator = make(CalculatorSpec());
    calculator->addBytesAt(500000, T0, 1, T0 - Second); // starts the measurement
    // Moved evenly over the second up to T0 + 0.25 s: a quarter after the start.
    EXPECT_EQ(calculator->addBytesAt(1000000, T0 + Second / 4, 2, T0 - 3 * Second / 4).reading.bytes, 250000);
    // Wholly after the start: all of it.
    EXPECT_EQ(calculator->addBytesAt(1000000, T0 + Second / 2, 1, T0).reading.bytes, 1250000);
    // A caller that cannot say when its bytes began to move: all of them, now.
    EXPECT_EQ(calculator->addBytesAt(1000, T0 + Second, 3).reading.bytes, 1251000);
}

// The process is stopped (nothing of the engine runs) and continued: a
// report then brings what waited in the kernel, then the monitor ticks.
// Continued past the stage's end, the stage ends with what it had measured
// up to the stop: the kernel's backlog over the whole stop would put the
// figure far below the link, at the continue far above it. Continued within
// the stage, the measurement goes on.
TEST_F(CalculatorTest, AStageWhoseTimeRanOutWhileNothingRanEndsWithWhatItHadMeasured)
{
    struct Case {
        const char* name;
        int64_t stopAt;
        int64_t stopFor;
        bool endsAtTheContinue;
    };
    constexpr int64_t Link = 12000000; // bytes per second
    constexpr int64_t Tick = Second / 60;
    constexpr int64_t Backlog = 4000000;
    for (const Case& c : {Case{"past the end", 2 * Second, 8 * Second, true},
                          Case{"just past the end", 3 * Second + Second / 2, Second, true},
                          Case{"within the stage", Second, Second, false}}) {
        SCOPED_TRACE(c.name);
        CalculatorSpec spec;
        spec.durationSeconds = 4;
        auto calculator = make(spec);
        calculator->addBytesAt(0, T0, 1);
        int64_t last = T0;
        for (int64_t t = T0 + Tick; t <= T0 + c.stopAt; t += Tick) {
            calculator->addBytesAt(Link * (t - last) / Second, t, 1, last);
            calculator->update(t, false);
            last = t;
        }
        const Avemo::Reading before = calculator->reading();
        const int64_t resumed = T0 + c.stopAt + c.stopFor;
        const ThroughputCalculator::AddResult added = calculator->addBytesAt(Backlog, resumed, 1, last);
        calculator->update(resumed, false);
        const Avemo::Reading after = calculator->reading();
        if (c.endsAtTheContinue) {
            EXPECT_FALSE(added.ok) << "bytes after the stage's end are not the stage's";
            EXPECT_EQ(after.progress, 1.0);
            EXPECT_TRUE(calculator->isFinished());
            EXPECT_EQ(after.bytes, before.bytes);
            EXPECT_EQ(after.elapsed, before.elapsed);
            EXPECT_NEAR(static_cast<double>(after.bandwidth), Link, Link * 0.01);
            EXPECT_EQ(after.speedSamples.size(), calculator->samples().size()) << "a final reading has its samples";
        } else {
            EXPECT_TRUE(added.ok);
            EXPECT_LT(after.progress, 1.0);
            EXPECT_EQ(after.bytes, before.bytes + Backlog);
        }
    }
}

// A link that carries 12,000,000 bytes per second, shared evenly by the
// connections of a four-second stage. Each connection reports its bytes
// every reportMicros, the connections in turn; the monitor refreshes the
// calculator every 1/60 s. Whatever the reporting cadence and estimator,
// the stage's figure is the link's speed.
struct CadenceCase {
    const char* name;
    int64_t reportMicros;
    int connections;
    bool useMaxHalfWindow;
    int64_t jitterMicros; // reports come up to this much late
    int64_t stallMicros;  // and one in sixteen this much late, as on a busy machine
};

class CadenceTable : public CalculatorTest, public testing::WithParamInterface<CadenceCase> {};

TEST_P(CadenceTable, FigureIsTheLinkSpeedWhateverTheReportingCadence)
{
    const CadenceCase& c = GetParam();
    constexpr double LinkBytesPerSecond = 12000000.0;
    constexpr int64_t Tick = 1000000 / 60;
    CalculatorSpec spec;
    spec.durationSeconds = 4;
    spec.connections = static_cast<uint8_t>(c.connections);
    auto calculator = make(spec);
    calculator->setEstimator(c.useMaxHalfWindow);

    struct Report {
        int64_t at;
        int connection;
    };
    std::vector<Report> reports;
    uint32_t lcg = 12345;
    for (int k = 0; k < c.connections; ++k) {
        const int64_t phase = c.reportMicros * k / c.connections;
        int64_t previous = T0;
        for (int64_t due = T0 + phase + c.reportMicros; due < T0 + 8 * Second; due += c.reportMicros) {
            lcg = lcg * 1103515245u + 12345u;
            int64_t late = c.jitterMicros ? static_cast<int64_t>((lcg >> 8) % c.jitterMicros) : 0;
            if ((lcg >> 24) % 16 == 0)
                late += c.stallMicros;
            previous = std::max(previous + 1, due + late);
            reports.push_back({previous, k});
        }
    }
    std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.at < b.at; });

    std::vector<int64_t> lastReport(c.connections, T0); // every transfer began at T0
    Avemo::Reading reading;
    size_t next = 0;
    for (int64_t t = T0 + Tick; t < T0 + 10 * Second && reading.progress < 1.0; t += Tick) {
        for (; next < reports.size() && reports[next].at <= t && reading.progress < 1.0; ++next) {
            const Report& r = reports[next];
            const int64_t moved =
                static_cast<int64_t>(LinkBytesPerSecond / c.connections * (r.at - lastReport[r.connection]) / Second);
            reading = calculator->addBytesAt(moved, r.at, uint32_t(r.connection), lastReport[r.connection]).reading;
            lastReport[r.connection] = r.at;
        }
        if (!calculator->isStarted())
            continue; // the monitor refreshes a started measurement only
        calculator->update(t, false);
        reading = calculator->reading();
    }
    ASSERT_EQ(reading.progress, 1.0);
    EXPECT_NEAR(static_cast<double>(reading.bandwidth), LinkBytesPerSecond, LinkBytesPerSecond * 0.01);
    EXPECT_LE(static_cast<double>(reading.bytes) / (static_cast<double>(reading.elapsed) / Second),
              LinkBytesPerSecond * 1.001)
        << "more bytes than the link carried in the measured time";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CadenceTable,
    testing::Values(CadenceCase{"EverySecondTwoConnections", Second, 2, true, 0, 0},
                    CadenceCase{"EverySecondTwoConnectionsTrimmedMean", Second, 2, false, 0, 0},
                    CadenceCase{"EveryHalfSecondTwoConnections", Second / 2, 2, true, 0, 0},
                    CadenceCase{"EveryTenthFourConnections", Second / 10, 4, true, 0, 0},
                    CadenceCase{"SixtyPerSecondWithStalls", 1000000 / 60, 4, true, 5000, 150000},
                    CadenceCase{"SixtyPerSecondWithStallsTrimmedMean", 1000000 / 60, 4, false, 5000, 150000}),
    [](const testing::TestParamInfo<CadenceCase>& info) { return std::string(info.param.name); });

TEST_F(CalculatorTest, ClockRunningBackwardsGivesOneNotice)
{
    auto calculator = make(CalculatorSpec());
    systemClock->monotonic = T0;
    EXPECT_FALSE(calculator->addBytes(1).notice);
    systemClock->monotonic = T0 + 2 * Second;
    EXPECT_FALSE(calculator->addBytes(1000).notice);
    systemClock->monotonic = T0 + Second;
    const auto notice = calculator->addBytes(1000).notice;
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->previousTime, T0 + 2 * Second);
    EXPECT_EQ(notice->newTime, T0 + Second);
    EXPECT_EQ(notice->clockKind, 2u);
    EXPECT_EQ(notice->clockName, "fake:monotonic");
    // Measuring goes on with the new time; a second regression says nothing.
    systemClock->monotonic = T0 + Second / 2;
    EXPECT_FALSE(calculator->addBytes(1000).notice);
    EXPECT_FALSE(calculator->update(T0, false));
}

// Connections and the monitor update one calculator from several threads.
// Whichever of two of them reaches it first, the later one must not look
// like the clock ran backwards: the time of each update is read inside it.
TEST_F(CalculatorTest, ConcurrentUpdatesNeverLookLikeTheClockRanBackwards)
{
    using Operation = std::function<boost::shared_ptr<Avemo::InvalidTimestampNotice>(ThroughputCalculator&)>;
    const std::vector<std::pair<const char*, Operation>> slowOperations = {
        {"addBytes", [](ThroughputCalculator& c) { return c.addBytes(1000).notice; }},
        {"update at the current time", [](ThroughputCalculator& c) { return c.update(0, false); }},
    };
    for (const auto& [name, slow] : slowOperations) {
        auto clock = boost::make_shared<KestrunTest::PausingClock>(T0);
        auto calculator = boost::make_shared<ThroughputCalculator>(
            threads, boost::make_shared<Avemo::SuiteClock>(Avemo::SuiteClock::Monotonic, clock),
            boost::make_shared<Avemo::StableStop>(false, 12, 26, 9, 420), 0, 15, 5, 2, 3, false, 100, 1);
        calculator->addBytes(0); // starts the measurement

        clock->pauseNext = true;
        boost::shared_ptr<Avemo::InvalidTimestampNotice> slowNotice;
        std::thread slowThread([&] { slowNotice = slow(*calculator); });
        ASSERT_TRUE(clock->waitUntilPaused()) << name;
        const auto fastNotice = calculator->addBytes(1000).notice;
        clock->release();
        slowThread.join();

        EXPECT_FALSE(fastNotice) << name;
        EXPECT_FALSE(slowNotice) << name << ": an update read its time before a later one was counted";
    }
}

// The received count comes net of duplicates (the server's counts are
// judged and the copies taken out before they get here); every counter is
// a running total, so a late, older count changes nothing.
TEST_F(CalculatorTest, PacketCountsAreRunningTotals)
{
    auto calculator = make(CalculatorSpec());
    struct Step {
        int16_t sent, received, duplicates, maxId;
        int16_t expectSent, expectReceived, expectDuplicates, expectMaxId;
    };
    const Step steps[] = {
        {100, -1, -1, -1, 100, -1, -1, -1},
        {100, 90, 5, 99, 100, 90, 5, 99},
        // No new received count: 90 stays 90, however often this comes.
        {100, -1, -1, -1, 100, 90, 5, 99},
        {-1, -1, 5, -1, 100, 90, 5, 99},
        {-1, -1, -1, -1, 100, 90, 5, 99},
        {120, 109, 6, 119, 120, 109, 6, 119},
        // An older count arriving late (an echo behind a reply).
        {-1, 100, 4, 110, 120, 109, 6, 119},
        // The highest id seen counts as sent.
        {-1, -1, -1, 130, 131, 109, 6, 130},
        // Never more received than sent.
        {-1, 200, -1, -1, 131, 131, 6, 130},
    };
    for (const Step& s : steps) {
        calculator->updatePacketCountsAt(s.sent, s.received, s.duplicates, s.maxId, T0);
        const auto r = calculator->reading();
        EXPECT_EQ(r.packetsSent, s.expectSent);
        EXPECT_EQ(r.packetsReceived, s.expectReceived);
        EXPECT_EQ(r.packetsDuplicated, s.expectDuplicates);
        EXPECT_EQ(r.maxPacketId, s.expectMaxId);
    }
    calculator->updatePacketCountsAt(-1, -1, -1, INT16_MAX, T0);
    EXPECT_EQ(calculator->reading().packetsSent, INT16_MAX);
}

TEST_F(CalculatorTest, PacketModeStartsTheClock)
{
    auto calculator = make(CalculatorSpec());
    calculator->updatePacketCountsAt(10, -1, -1, -1, T0);
    EXPECT_FALSE(calculator->isStarted());
    calculator->setPacketMode(true);
    calculator->updatePacketCountsAt(20, -1, -1, -1, T0 + Second);
    calculator->updatePacketCountsAt(30, -1, -1, -1, T0 + 4 * Second);
    EXPECT_TRUE(calculator->isStarted());
    EXPECT_EQ(calculator->reading().elapsed, 3 * Second);
}

TEST_F(CalculatorTest, FinishedByFailuresStopOrFullProgress)
{
    CalculatorSpec spec;
    spec.connections = 2;
    auto calculator = make(spec);
    calculator->recordFailure();
    calculator->recordFailure();
    EXPECT_FALSE(calculator->isFinished());
    calculator->recordFailure();
    EXPECT_TRUE(calculator->failureLimitExceeded());
    EXPECT_TRUE(calculator->isFinished());
    calculator->setConnectionCount(3); // a replacement raises the limit
    EXPECT_FALSE(calculator->isFinished());
    calculator->markStopped();
    EXPECT_TRUE(calculator->isFinished());

    auto timed = make(CalculatorSpec());
    timed->addBytesAt(0, T0, 1);
    timed->addBytesAt(10, T0 + 14 * Second, 1);
    EXPECT_FALSE(timed->isFinished());
    const auto last = timed->addBytesAt(10, T0 + 15 * Second, 1).reading;
    EXPECT_EQ(last.progress, 1.0);
    EXPECT_TRUE(timed->isFinished());
    EXPECT_EQ(timed->progress(), 1.0);
    EXPECT_EQ(last.speedSamples.size(), last.sampleCount); // the final reading carries its samples
}

TEST_F(CalculatorTest, StableSpeedFreezesTheReading)
{
    CalculatorSpec spec;
    spec.stableStop = true;
    auto calculator = make(spec);
    calculator->addBytesAt(0, T0, 1);
    Avemo::Reading reading;
    int64_t t = 0;
    while (!reading.snapshot.valid && t < 10 * Second) {
        t += 100000;
        reading = calculator->addBytesAt(100000, T0 + t, 1).reading;
    }
    ASSERT_TRUE(reading.snapshot.valid);
    EXPECT_EQ(t, 3600000);
    EXPECT_TRUE(reading.isFinal());
    EXPECT_EQ(reading.snapshot.elapsed, 3600000);
    EXPECT_EQ(reading.snapshot.bandwidth, 1000000);
    EXPECT_EQ(reading.speedSamples.size(), reading.sampleCount);
    // Once taken the snapshot no longer changes.
    reading = calculator->addBytesAt(900000, T0 + t + Second, 1).reading;
    EXPECT_EQ(reading.snapshot.elapsed, 3600000);
    EXPECT_FALSE(calculator->isFinished()); // only the runner stops a stable stage
}

TEST_F(CalculatorTest, ConnectionRecordsAccountForEveryByte)
{
    CalculatorSpec spec;
    spec.durationSeconds = 2;
    spec.record = true;
    spec.recordIntervalMs = 100;
    auto calculator = make(spec);
    calculator->addBytesAt(0, T0, 7);
    for (int64_t k = 1; k <= 30; ++k) { // every 40 ms on thread 7, every 60 ms on thread 8
        calculator->addBytesAt(1000, T0 + k * 40000, 7);
        calculator->addBytesAt(500, T0 + k * 60000, 8);
    }
    // Later calls carry what the quick calls in between added.
    calculator->addBytesAt(0, T0 + 1860000, 7);
    calculator->addBytesAt(0, T0 + 1920000, 8);
    const auto reading = calculator->addBytesAt(0, T0 + 2 * Second, 7).reading;
    ASSERT_TRUE(reading.isFinal());
    int64_t recorded7 = 0, recorded8 = 0;
    for (const Avemo::ConnectionSample& s : reading.connectionSamples) {
        EXPECT_TRUE(s.threadId == 7 || s.threadId == 8);
        (s.threadId == 7 ? recorded7 : recorded8) = s.bytes; // each record holds the thread's running sum
    }
    EXPECT_EQ(recorded7, 30000);
    EXPECT_EQ(recorded8, 15000);
    EXPECT_EQ(reading.bytes, 45000);
}

} // namespace
