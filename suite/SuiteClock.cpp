#include "suite/SuiteClock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace Avemo {

SuiteClock::SuiteClock(uint32_t kind, boost::shared_ptr<ISystemClock> clock) : m_kind(kind), m_clock(std::move(clock))
{
}

int64_t SuiteClock::now() const
{
    return m_kind == WallClock ? m_clock->wallClockMicros() : m_clock->monotonicMicros();
}

std::pair<int64_t, int64_t> SuiteClock::nowPair() const
{
    const int64_t current = now();
    return {current, m_clock->wallClockMillis() * 1000};
}

bool SuiteClock::continuedSince(int64_t time) const
{
    int64_t continued = m_clock->latestContinueMicros();
    if (continued == ISystemClock::NoContinue)
        return false;
    // The continue is on the monotonic clock; a wall clock's time is moved
    // to it by the two clocks' present difference.
    if (m_kind == WallClock)
        time -= m_clock->wallClockMicros() - m_clock->monotonicMicros();
    // Equal times count as a stop: a sample too many is lost, never a stop
    // taken for a network's time.
    return continued >= time;
}

bool SuiteClock::awaitContinue(int64_t time, int64_t boundMicros) const
{
    const int64_t until = m_clock->monotonicMicros() + boundMicros;
    while (!continuedSince(time)) {
        if (m_clock->monotonicMicros() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool SuiteClock::stoppedDuring(int64_t from, int64_t) const
{
    // A continue noted since from ends a stop that may have begun in the
    // span; one noted after its end is counted too, since its stop may have
    // begun before the end.
    return continuedSince(from);
}

std::string SuiteClock::clockName() const { return m_kind == Monotonic ? m_clock->monotonicClockName() : std::string(); }

std::string formatIsoTime(int64_t secondsSinceEpoch)
{
    const time_t t = static_cast<time_t>(secondsSinceEpoch);
    struct tm utc{};
    if (!gmtime_r(&t, &utc))
        return std::string();
    char buf[40];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buf, n);
}

std::string currentIsoTime() { return formatIsoTime(static_cast<int64_t>(std::time(nullptr))); }

} // namespace Avemo
