/*
 * Reduces a deque of round-trip samples to one latency figure by the chosen method, or to a jitter
 * figure from consecutive differences. All arithmetic is integer division on int64 microseconds.
 */
#include "suite/stages/LatencyStatistics.h"

#include "suite/LatencyMethod.h"

#include <algorithm>
#include <vector>

namespace Avemo {

namespace {

// Averages only the first count values, which lets the trimmed mean leave out the last element of
// a sorted copy.
int64_t mean(const std::vector<int64_t>& values, size_t count)
{
    if (count == 0)
        return 0;
    int64_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += values[i];
    return sum / static_cast<int64_t>(count);
}

} // namespace

int64_t latencyByMethod(const std::deque<int64_t>& samples, int method)
{
    if (samples.empty())
        return 0;
    // A sorted copy: the samples keep their arrival order for the jitter.
    std::vector<int64_t> sorted(samples.begin(), samples.end());
    const size_t n = sorted.size();
    switch (method) {
    case LatencyMean:
        return mean(sorted, n);
    case LatencyTrimmedMean:
        if (n < 3)
            return mean(sorted, n);
        std::sort(sorted.begin(), sorted.end());
        // The largest sample sorts last and is left out: 10, 20, 90 gives (10 + 20) / 2 = 15.
        return mean(sorted, n - 1);
    case LatencyMin:
        return *std::min_element(sorted.begin(), sorted.end());
    case LatencyMedian: {
        std::sort(sorted.begin(), sorted.end());
        const size_t m = (n - 1) / 2;
        if (n % 2 == 1)
            return sorted[m];
        // For 10, 20, 30, 41, m is 1 and the result is (20 + 30) / 2 = 25; for an odd count,
        // sorted[m] is the exact middle.
        return (sorted[m] + sorted[m + 1]) / 2;
    }
    default:
        return 0;
    }
}

int64_t latencyJitter(const std::deque<int64_t>& samples)
{
    if (samples.size() < 2)
        return 0;
    int64_t sum = 0;
    // Differences are taken in arrival order: 10, 30, 20 gives (20 + 10) / 2 = 15.
    for (size_t i = 1; i < samples.size(); ++i) {
        const int64_t step = samples[i] - samples[i - 1];
        sum += step < 0 ? -step : step;
    }
    return sum / static_cast<int64_t>(samples.size() - 1);
}

} // namespace Avemo
