/*
 * Builds the clock's readings on the primitives a subclass supplies: wall-clock micros and
 * local-time text come from readWallClock and toLocalTime, monotonic time and its name from
 * readMonotonicClock.
 */
#include "suite/SystemClock.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

namespace Avemo {

int64_t SystemClockBase::wallClockMicros() { return readWallClock(); }

std::string SystemClockBase::formatLocalTime(bool withMillis)
{
    const int64_t us = wallClockMicros();
    struct tm local{};
    toLocalTime(local, static_cast<time_t>(us / 1000000));
    char buf[100];
    size_t n = std::strftime(buf, sizeof buf, "%F %T", &local);
    std::string text(buf, n);
    if (!withMillis)
        return text;
    // Milliseconds within the second: 1234567890 us gives 1234567 ms, so ".567".
    return (boost::format("%s.%03d") % text % ((us / 1000) % 1000)).str();
}

// An empty pointer: no source name is asked for.
int64_t SystemClockBase::monotonicMicros() { return readMonotonicClock({}); }

std::string SystemClockBase::monotonicClockName()
{
    auto name = boost::make_shared<std::string>();
    readMonotonicClock(name);
    return *name;
}

} // namespace Avemo
