#pragma once
// The statistics of a latency measurement over its round-trip samples, kept
// in arrival order. All arithmetic is on int64 microseconds and truncates.
#include <cstdint>
#include <deque>

namespace Avemo {

// The latency by the configured method (LatencyMethod): mean; mean without
// the largest sample (the plain mean below 3 samples); minimum; median (the
// truncated middle of the two central samples for an even count). An
// unknown method, or no samples, gives 0. The samples are not reordered.
int64_t latencyByMethod(const std::deque<int64_t>& samples, int method);

// The mean absolute difference between consecutive samples in arrival
// order; 0 with fewer than 2 samples.
int64_t latencyJitter(const std::deque<int64_t>& samples);

} // namespace Avemo
