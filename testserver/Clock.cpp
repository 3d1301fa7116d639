/*
 * Reads the steady and system clocks as microsecond counts since their epochs, and sleeps toward a
 * monotonic deadline while watching a stop flag.
 */
#include "testserver/Clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Avemo::TestServer {

int64_t monotonicMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wallMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool sleepUntil(int64_t deadlineMicros, const std::atomic<bool>& stopping)
{
    constexpr int64_t kSlice = 20000;
    while (!stopping.load()) {
        // A deadline already past returns true without sleeping; e.g. 50 ms left sleeps 20, 20,
        // then 10 ms, checking the flag between slices.
        const int64_t left = deadlineMicros - monotonicMicros();
        if (left <= 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(left, kSlice)));
    }
    return false;
}

} // namespace Avemo::TestServer
