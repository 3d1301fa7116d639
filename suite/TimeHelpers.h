#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace Avemo {

// Local second 0 or 1 of a minute (of a quarter hour: minute 0, 15, 30, 45).
bool isStartOfMinute();
bool isStartOfQuarterHour();
bool isStartOfMinute(const struct tm& local);
bool isStartOfQuarterHour(const struct tm& local);

// Whole seconds, truncated towards zero.
int32_t microsToSeconds(int32_t micros);

// "Timed out after N ms": every time-out the program reports is said in
// whole milliseconds, rounded up (it waited at least that long), so that two
// messages about the same wait read alike.
std::string timedOutAfter(int64_t micros);

} // namespace Avemo
