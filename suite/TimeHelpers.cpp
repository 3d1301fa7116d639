#include "suite/TimeHelpers.h"

#include <cstdio>

namespace Avemo {

namespace {
struct tm localNow()
{
    const time_t now = std::time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    return local;
}
} // namespace

bool isStartOfMinute(const struct tm& local) { return local.tm_sec == 0 || local.tm_sec == 1; }

bool isStartOfQuarterHour(const struct tm& local) { return isStartOfMinute(local) && local.tm_min % 15 == 0; }

bool isStartOfMinute() { return isStartOfMinute(localNow()); }

bool isStartOfQuarterHour() { return isStartOfQuarterHour(localNow()); }

int32_t microsToSeconds(int32_t micros) { return micros / 1000000; }

std::string durationText(int64_t micros)
{
    char text[32];
    if (micros % 1000000 == 0)
        std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(micros / 1000000));
    else
        std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>((micros + 999) / 1000));
    return text;
}

} // namespace Avemo
