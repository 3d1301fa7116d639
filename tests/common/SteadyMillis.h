#pragma once
// Milliseconds on the steady clock, for the deadlines of bounded waits.
#include <chrono>
#include <cstdint>

namespace TestSupport {

inline int64_t steadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace TestSupport
