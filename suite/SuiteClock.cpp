/*
 * Reads time from the system clock in the kind chosen at construction, converts wall-clock times
 * to the monotonic base before asking the stop record, and formats seconds as UTC text.
 */
#include "suite/SuiteClock.h"

#include <ctime>

namespace Avemo {

SuiteClock::SuiteClock(uint32_t kind, boost::shared_ptr<ISystemClock> clock) : m_kind(kind), m_clock(std::move(clock))
{
}

int64_t SuiteClock::now() const
{
    // Kind 1 reads the wall clock; any other kind reads the monotonic clock.
    return m_kind == WallClock ? m_clock->wallClockMicros() : m_clock->monotonicMicros();
}

std::pair<int64_t, int64_t> SuiteClock::nowPair() const
{
    const int64_t current = now();
    // The second value has only millisecond precision, scaled up to microseconds.
    return {current, m_clock->wallClockMillis() * 1000};
}

bool SuiteClock::stoppedDuring(int64_t from, int64_t to) const
{
    // The record is on the monotonic clock; a wall clock's times are moved
    // to it by the two clocks' present difference.
    if (m_kind == WallClock) {
        // With the wall clock at 1,000,500 µs and the monotonic clock at 500 µs, the offset is
        // 1,000,000, so a from of 1,000,100 becomes 100.
        const int64_t offset = m_clock->wallClockMicros() - m_clock->monotonicMicros();
        from -= offset;
        to -= offset;
    }
    return m_clock->stoppedDuring(from, to);
}


std::string SuiteClock::clockName() const { return m_kind == Monotonic ? m_clock->monotonicClockName() : std::string(); }

std::string formatIsoTime(int64_t secondsSinceEpoch)
{
    const time_t t = static_cast<time_t>(secondsSinceEpoch);
    struct tm utc{};
    if (!gmtime_r(&t, &utc))
        return std::string();
    char buf[40];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buf, n);
}

std::string currentIsoTime() { return formatIsoTime(static_cast<int64_t>(std::time(nullptr))); }

} // namespace Avemo
