/*
 * Tests the clock layer with hand-made clocks that give fixed readings. It checks local-time text,
 * millisecond truncation, which time base SuiteClock picks for each kind, ISO/UTC formatting, the
 * time helpers, and how IntervalTimer waits. FixedWallClock keeps the real SystemClock formatting
 * but replaces its two inputs. TwoValueClock gives distinct wall and monotonic values so a result
 * shows which source was read.
 */
#include "suite/IntervalTimer.h"
#include "suite/SuiteClock.h"
#include "suite/TimeHelpers.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace {

// The POSIX clock with a fixed wall time, read as UTC so that the texts do
// not depend on the machine's time zone.
class FixedWallClock : public Avemo::Posix::SystemClock {
public:
    explicit FixedWallClock(int64_t micros) : m_micros(micros) {}

protected:
    int64_t readWallClock() override { return m_micros; }
    // gmtime_r instead of local conversion keeps the expected strings the same on any machine.
    void toLocalTime(struct tm& out, time_t seconds) override { gmtime_r(&seconds, &out); }

private:
    int64_t m_micros;
};

// Distinct wall and monotonic readings, to see which one is used.
class TwoValueClock : public Avemo::ISystemClock {
public:
    // The wall value is 1700000000.123456 s, the monotonic value is 42 s, and the millisecond
    // value matches the wall value truncated.
    int64_t wallClockMicros() override { return 1700000000123456; }
    std::string formatLocalTime(bool) override { return {}; }
    int64_t monotonicMicros() override { return 42000000; }
    int64_t wallClockMillis() override { return 1700000000123; }
    std::string monotonicClockName() override { return "test:monotonic"; }
};

TEST(SystemClock, LocalTimeTextWithAndWithoutMilliseconds)
{
    const int64_t second = 1700000000LL * 1000000;
    EXPECT_EQ(FixedWallClock(second).formatLocalTime(true), "2023-11-14 22:13:20.000");
    // Adding 999999 µs shows ".999" rather than rolling over to the next second, so milliseconds
    // are truncated, not rounded.
    EXPECT_EQ(FixedWallClock(second + 999999).formatLocalTime(true), "2023-11-14 22:13:20.999");
    EXPECT_EQ(FixedWallClock(second + 42000).formatLocalTime(false), "2023-11-14 22:13:20");
}

TEST(SystemClock, MillisecondsTruncateAndMonotonicSourceIsNamed)
{
    // 1700000000123456 / 1000 = 1700000000123.456, and the result is cut to 1700000000123.
    EXPECT_EQ(FixedWallClock(1700000000123456).wallClockMillis(), 1700000000123);
    Avemo::Posix::SystemClock clock;
    EXPECT_EQ(clock.monotonicClockName(), "get_clock:monotonic");
    const int64_t first = clock.monotonicMicros();
    EXPECT_LE(first, clock.monotonicMicros());
    const int64_t wall = clock.wallClockMicros();
    const int64_t millis = clock.wallClockMillis();
    // The milliseconds are read after the microseconds, so they can be equal or up to one second
    // ahead, but never behind.
    EXPECT_LE(wall / 1000, millis);
    EXPECT_LT(millis - wall / 1000, 1000);
}

TEST(SuiteClock, KindChoosesTheTimeBase)
{
    auto system = boost::make_shared<TwoValueClock>();
    struct Case {
        uint32_t kind;
        int64_t now;
        std::string name;
    };
    // Kind 1 reads the wall clock. Kind 2 reads the monotonic clock and reports its name. Kind 0
    // also reads the monotonic clock but reports an empty name. In every case the second value of
    // the pair is the wall milliseconds times 1000.
    for (const Case& c : {Case{1, 1700000000123456, ""}, Case{2, 42000000, "test:monotonic"}, Case{0, 42000000, ""}}) {
        SCOPED_TRACE(c.kind);
        const Avemo::SuiteClock clock(c.kind, system);
        EXPECT_EQ(clock.kind(), c.kind);
        EXPECT_EQ(clock.now(), c.now);
        EXPECT_EQ(clock.nowPair(), std::make_pair(c.now, int64_t{1700000000123000}));
        EXPECT_EQ(clock.clockName(), c.name);
    }
}

TEST(SuiteClock, IsoTimeIsUtc)
{
    EXPECT_EQ(Avemo::formatIsoTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Avemo::formatIsoTime(1700000000), "2023-11-14T22:13:20Z");
    EXPECT_EQ(Avemo::formatIsoTime(4102444800LL), "2100-01-01T00:00:00Z") << "past 2038";
    // An ISO UTC text always has 20 characters, for example "1970-01-01T00:00:00Z".
    EXPECT_EQ(Avemo::currentIsoTime().size(), 20u);
}

TEST(TimeHelpers, MicrosToSecondsTruncatesTowardsZero)
{
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 0}, {999999, 0}, {1000000, 1}, {1999999, 1}, {-1500000, -1}, {-999999, 0}};
    for (const auto& [micros, seconds] : cases)
        EXPECT_EQ(Avemo::microsToSeconds(micros), seconds) << micros;
}

// Every time-out is said in whole milliseconds, never less than it waited.
TEST(TimeHelpers, TimeOutsAreSaidInMilliseconds)
{
    // 2999001 µs becomes 3000 ms and 1 µs becomes 1 ms, because partial milliseconds round up.
    const std::pair<int64_t, std::string> cases[] = {{3000000, "Timed out after 3000 ms"},
                                                     {2999001, "Timed out after 3000 ms"},
                                                     {1, "Timed out after 1 ms"},
                                                     {0, "Timed out after 0 ms"}};
    for (const auto& [micros, text] : cases)
        EXPECT_EQ(Avemo::timedOutAfter(micros), text) << micros;
}

TEST(TimeHelpers, StartOfMinuteAndQuarterHour)
{
    struct Case {
        int minute;
        int second;
        bool minuteStart;
        bool quarterStart;
    };
    // A minute counts as starting at second 0 or 1. A quarter hour additionally needs the minute
    // to be a multiple of 15; for example 14:00 is a minute start but not a quarter start.
    const Case cases[] = {
        {15, 0, true, true}, {45, 1, true, true}, {15, 2, false, false},
        {14, 0, true, false}, {0, 1, true, true}, {30, 59, false, false},
    };
    for (const Case& c : cases) {
        struct tm local{};
        local.tm_min = c.minute;
        local.tm_sec = c.second;
        EXPECT_EQ(Avemo::isStartOfMinute(local), c.minuteStart) << c.minute << ":" << c.second;
        EXPECT_EQ(Avemo::isStartOfQuarterHour(local), c.quarterStart) << c.minute << ":" << c.second;
    }
}

TEST(IntervalTimer, RecordsItsStartAndSleepsOneInterval)
{
    // Kind 2 makes the timer's start the monotonic reading of 42000000.
    auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<TwoValueClock>());
    Avemo::IntervalTimer timer(clock, 20000);
    EXPECT_EQ(timer.startMicros(), 42000000);
    const auto start = std::chrono::steady_clock::now();
    // wait returns the interval and sleeps for at least that long.
    EXPECT_EQ(timer.wait(), 20000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20000));

    // A negative interval must not become an unsigned sleep of over an hour.
    Avemo::IntervalTimer backwards(clock, -1);
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(backwards.wait(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
}

} // namespace
