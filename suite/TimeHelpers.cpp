/*
 * Local wall-clock tests for the start of a minute or quarter hour, plus conversions of
 * microsecond counts for messages.
 */
#include "suite/TimeHelpers.h"


namespace Avemo {

namespace {
struct tm localNow()
{
    const time_t now = std::time(nullptr);
    struct tm local{};
    // localtime_r fills the caller's struct, not a shared static one, so threads calling this do
    // not overwrite each other's result.
    localtime_r(&now, &local);
    return local;
}
} // namespace

// Taking second 1 as well as 0 gives a check that runs once a second two chances to see the start.
bool isStartOfMinute(const struct tm& local) { return local.tm_sec == 0 || local.tm_sec == 1; }

bool isStartOfQuarterHour(const struct tm& local) { return isStartOfMinute(local) && local.tm_min % 15 == 0; }

bool isStartOfMinute() { return isStartOfMinute(localNow()); }

bool isStartOfQuarterHour() { return isStartOfQuarterHour(localNow()); }

int32_t microsToSeconds(int32_t micros) { return micros / 1000000; }

std::string timedOutAfter(int64_t micros)
{
    // Rounds up to whole milliseconds: 1 µs gives 1 ms, 1000 gives 1, 1001 gives 2; zero or
    // negative gives 0.
    const int64_t millis = micros <= 0 ? 0 : (micros - 1) / 1000 + 1;
    return "Timed out after " + std::to_string(millis) + " ms";
}

} // namespace Avemo
