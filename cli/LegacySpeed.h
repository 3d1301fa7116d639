#pragma once
// The speed of one direction of the legacy HTTP test, computed from the byte
// counts that the sampler recorded for each worker every 500 ms. Pure
// functions: samples in, bytes per second out. Counts and rates are 64-bit,
// since one connection can move several gigabytes in a test.
#include <cstdint>
#include <span>
#include <vector>

namespace Avemo::Kestrun {

// One worker's cumulative byte count at a moment. Twenty bytes, the record
// of the sample store reserved at start-up: two spare words, the count's
// high and low words, and the milliseconds since the worker's stage began.
struct LegacySample {
    uint32_t spare[2] = {0, 0};
    uint32_t bytesHigh = 0;
    uint32_t bytesLow = 0;
    uint32_t millis = 0;

    LegacySample() = default;
    LegacySample(int64_t bytes, int64_t atMillis) { set(bytes, atMillis); }

    int64_t bytes() const { return static_cast<int64_t>((static_cast<uint64_t>(bytesHigh) << 32) | bytesLow); }
    void set(int64_t bytes, int64_t atMillis)
    {
        bytesHigh = static_cast<uint32_t>(static_cast<uint64_t>(bytes) >> 32);
        bytesLow = static_cast<uint32_t>(static_cast<uint64_t>(bytes));
        millis = static_cast<uint32_t>(atMillis);
    }
};
static_assert(sizeof(LegacySample) == 20);

using LegacySamples = std::span<const LegacySample>;

constexpr int MaxLegacySamples = 256;   // per worker, and on the aggregate timeline
constexpr int64_t LegacySampleStepMillis = 500;

// A worker's bytes at t ms: 0 before its first sample, its last count from
// its last sample on, and the straight line between the two samples around t
// otherwise (truncated).
int64_t legacyBytesAt(LegacySamples worker, int64_t t);

// The mean of the rates between consecutive samples with the two fastest
// dropped: the slots n - 1 rates and one 0, sorted, the third fastest on,
// k = ceil((n - 2) x 0.6667) of them. 0 with 4 samples or fewer.
int64_t legacySpeed(LegacySamples samples);

// The fastest rate between two samples at least half of windowBase ms
// apart (windowBase is the test duration in ms); 0 when no pair is.
int64_t legacyMaxHalfWindowSpeed(LegacySamples samples, int64_t windowBase);

struct LegacyDirectionFigures {
    int64_t bytes = 0;      // the workers' last counts together
    int64_t lastMillis = 0; // the latest of the workers' last sample times
    int64_t average = 0;    // bytes over lastMillis (at least 1 ms)
    int64_t rate = 0;       // legacySpeed or legacyMaxHalfWindowSpeed of the aggregate timeline
    int64_t speed = 0;      // the larger of average and rate, bytes per second

    // Not a byte arrived: nothing was measured. Bytes that arrived are a
    // measurement, however soon they came.
    bool hasData() const { return bytes > 0; }
};

// The figures of a direction from each worker's samples. The aggregate
// timeline sums legacyBytesAt of every worker at 500, 1000, ... ms below the
// last time (at most 256 points); with superSpeed its rate is the best half
// window of the test duration, else legacySpeed.
LegacyDirectionFigures legacyTestSpeed(const std::vector<LegacySamples>& workers, bool superSpeed,
                                       int64_t durationSeconds);

} // namespace Avemo::Kestrun
