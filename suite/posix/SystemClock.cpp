/*
 * Reads the system clocks: wall time in microseconds from gettimeofday, monotonic time from
 * CLOCK_MONOTONIC with the wall clock as a fallback, and the local time from localtime_r.
 * Construction starts the process-wide watch for stops, which stoppedDuring queries.
 */
#include "suite/posix/SystemClock.h"

#include "suite/posix/ProcessStops.h"

#include <sys/time.h>

namespace Avemo::Posix {

SystemClock::SystemClock() { ProcessStops::watch(); }

bool SystemClock::stoppedDuring(int64_t fromMonotonicMicros, int64_t toMonotonicMicros)
{
    return ProcessStops::stopDuring(fromMonotonicMicros, toMonotonicMicros).has_value();
}

int64_t SystemClock::wallClockMillis()
{
    // Truncates toward zero, so 2,999 microseconds gives 2 milliseconds.
    return static_cast<int64_t>(static_cast<double>(readWallClock()) / 1000.0);
}

void SystemClock::toLocalTime(struct tm& out, time_t seconds) { localtime_r(&seconds, &out); }

int64_t SystemClock::readWallClock()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// When sourceName is given, it receives the name of the clock that was actually read, so a caller
// can tell when the fallback was used.
int64_t SystemClock::readMonotonicClock(boost::shared_ptr<std::string> sourceName)
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        if (sourceName)
            *sourceName = "gettimeofday";
        return readWallClock();
    }
    if (sourceName)
        *sourceName = "get_clock:monotonic";
    // Nanoseconds truncate to whole microseconds, so 1 s and 999 ns give 1,000,000.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

} // namespace Avemo::Posix
