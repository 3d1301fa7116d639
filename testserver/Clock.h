#pragma once
// Times of the test server in microseconds, and sleeps that end early when
// the server is stopping.
#include <atomic>
#include <cstdint>

namespace Avemo::TestServer {

int64_t monotonicMicros();
int64_t wallMicros();

// Sleeps until the monotonic deadline in slices, so that a stop is seen
// within 20 ms. Returns false when it ended because of the stop.
bool sleepUntil(int64_t deadlineMicros, const std::atomic<bool>& stopping);

} // namespace Avemo::TestServer
