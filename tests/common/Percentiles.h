#pragma once
// Order statistics of timing samples. A test judges the figures of a busy
// machine by these, never by a bound on every sample: one scheduling stall
// moves one sample, while a real fault (a reply paired with the wrong
// request, a line held back, a clock in the wrong unit) moves most of them.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace TestSupport {

// The sample at the share `q` (0 to 1) of the sorted samples, by nearest
// rank: 0.5 is the median (the upper one of an even count), 0.9 has nine
// tenths of the samples at or below it. 0 for no samples.
inline double percentile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const size_t rank = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
    return samples[rank];
}

inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

} // namespace TestSupport
