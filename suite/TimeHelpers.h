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

// A length of time as a message gives it: whole seconds as "3 s", anything
// else in milliseconds, rounded up ("2980 ms").
std::string durationText(int64_t micros);

// Whole seconds, truncated towards zero.
int32_t microsToSeconds(int32_t micros);

} // namespace Avemo
