/*
 * Turns the byte counts recorded per worker into one direction's figures. legacyTestSpeed totals
 * each worker's last count and builds an aggregate timeline every 500 ms from legacyBytesAt of
 * each worker. It rates that timeline with legacySpeed, or with legacyMaxHalfWindowSpeed under
 * superSpeed, and rateBetween gives each rate. The reported speed is the larger of this rate and
 * the overall average.
 */
#include "cli/LegacySpeed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

namespace Avemo::Kestrun {

namespace {

// Bytes per second between two samples, truncated; 0 when no time passed.
int64_t rateBetween(const LegacySample& from, const LegacySample& to)
{
    const int64_t millis = static_cast<int64_t>(to.millis) - static_cast<int64_t>(from.millis);
    if (millis <= 0)
        return 0;
    // Example: 1,000,000 bytes over 500 ms give 1,000,000 / 0.5 = 2,000,000 bytes per second.
    return static_cast<int64_t>(static_cast<double>(to.bytes() - from.bytes()) / (static_cast<double>(millis) / 1000.0));
}

} // namespace

int64_t legacyBytesAt(LegacySamples worker, int64_t t)
{
    if (worker.empty() || t < static_cast<int64_t>(worker.front().millis))
        return 0;
    const auto next = std::find_if(worker.begin(), worker.end(),
                                   [t](const LegacySample& s) { return static_cast<int64_t>(s.millis) > t; });
    if (next == worker.end())
        return worker.back().bytes();
    // next cannot be the first sample, since t is at least the first sample's time, so next - 1 is
    // valid and span is positive. Example: (1000 bytes, 500 ms) and (3000, 1000 ms) at t = 750
    // give share 0.5, so 2000 bytes.
    const LegacySample& before = *(next - 1);
    const double span = static_cast<double>(next->millis) - static_cast<double>(before.millis);
    const double share = (static_cast<double>(t) - static_cast<double>(before.millis)) / span;
    return before.bytes() + static_cast<int64_t>(share * static_cast<double>(next->bytes() - before.bytes()));
}

int64_t legacySpeed(LegacySamples samples)
{
    const size_t n = std::min<size_t>(samples.size(), MaxLegacySamples);
    if (n <= 4)
        return 0;
    // n - 1 rates and one 0 slot, fastest first.
    std::array<int64_t, MaxLegacySamples> slots{};
    for (size_t j = 0; j + 1 < n; ++j)
        slots[j] = rateBetween(samples[j], samples[j + 1]);
    std::sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n), std::greater<>());
    const size_t m = n - 2;
    // Example: n = 5 gives four rates plus the 0 slot, m = 3 and k = ceil(2.0001) = 3. Slots 2, 3
    // and 4 are averaged, and the last of these may be the 0 slot.
    const size_t k = std::min(m, static_cast<size_t>(std::ceil(static_cast<double>(m) * 0.6667)));
    int64_t sum = 0;
    for (size_t i = 2; i < k + 2; ++i)
        sum += slots[i];
    return sum / static_cast<int64_t>(k);
}

int64_t legacyMaxHalfWindowSpeed(LegacySamples samples, int64_t windowBase)
{
    int64_t best = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        for (size_t j = i + 1; j < samples.size(); ++j) {
            // time(j) / w - time(i) / w >= 0.5, in whole numbers.
            const int64_t apart = static_cast<int64_t>(samples[j].millis) - static_cast<int64_t>(samples[i].millis);
            // For a 10 s test, windowBase is 10000, so only pairs at least 5000 ms apart count.
            if (apart * 2 >= windowBase)
                best = std::max(best, rateBetween(samples[i], samples[j]));
        }
    return best;
}

LegacyDirectionFigures legacyTestSpeed(const std::vector<LegacySamples>& workers, bool superSpeed,
                                       int64_t durationSeconds)
{
    LegacyDirectionFigures figures;
    for (const LegacySamples& worker : workers) {
        if (worker.empty())
            continue;
        figures.bytes += worker.back().bytes();
        figures.lastMillis = std::max<int64_t>(figures.lastMillis, worker.back().millis);
    }
    if (!figures.hasData())
        return figures;

    std::array<LegacySample, MaxLegacySamples> timeline;
    size_t points = 0;
    // Points stop below lastMillis and at 256, so a run past 128 s is rated on its first 128 s
    // only.
    for (int64_t t = LegacySampleStepMillis; t < figures.lastMillis && points < timeline.size();
         t += LegacySampleStepMillis) {
        int64_t bytes = 0;
        for (const LegacySamples& worker : workers)
            bytes += legacyBytesAt(worker, t);
        timeline[points++] = LegacySample(bytes, t);
    }
    const LegacySamples aggregate(timeline.data(), points);
    figures.rate = superSpeed ? legacyMaxHalfWindowSpeed(aggregate, durationSeconds * 1000) : legacySpeed(aggregate);
    // Bytes that all came within the first millisecond took at most that.
    const int64_t millis = std::max<int64_t>(figures.lastMillis, 1);
    figures.average =
        static_cast<int64_t>(static_cast<double>(figures.bytes) / (static_cast<double>(millis) / 1000.0));
    // The average wins when the timeline is too short to rate, for example at 4 points or fewer,
    // where legacySpeed gives 0.
    figures.speed = std::max(figures.average, figures.rate);
    return figures;
}

} // namespace Avemo::Kestrun
