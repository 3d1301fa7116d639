#pragma once
// Decides when the reported speed of a transfer has settled: a fast and a
// slow exponential moving average, both seeded with a plain mean, must stay
// within a small fraction of each other for a number of consecutive checks.
// Single precision on purpose, so every platform agrees on the step at which
// a stage becomes stable. Not locked: its throughput calculator's lock guards it.
#include "suite/config/Settings.h"

#include <cstdint>

namespace Avemo {

class StableStop {
public:
    static constexpr int64_t StepMicros = 100000;

    // active: whether the detector runs at all (it may report without stopping).
    StableStop(bool active, uint16_t fastPeriod, uint16_t slowPeriod, uint16_t stopCount, uint16_t stopDelta);
    // Runs when the stage reports stability or stops on it.
    explicit StableStop(const StableStopSettings& settings);

    // sample: reported speed in bytes per second; elapsed: the stage's
    // measuring time in microseconds. At most one step per StepMicros.
    void update(int64_t sample, int64_t elapsed);
    bool isStable() const { return m_stable; }

    uint16_t stepCount() const { return m_stepCount; }

private:
    bool check(float x);

    bool m_active;
    int64_t m_lastStep = 0;
    uint16_t m_fastPeriod;
    uint16_t m_slowPeriod;
    float m_fastAlpha;
    float m_slowAlpha;
    uint16_t m_stopCount;
    uint16_t m_closeCount = 0;
    uint16_t m_stopDelta;
    float m_fastEma = 0.0f;
    float m_slowEma = 0.0f;
    uint16_t m_stepCount = 0;
    bool m_stable = false;
};

} // namespace Avemo
