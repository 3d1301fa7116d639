#include "suite/StableStop.h"

#include <cmath>
#include <limits>

namespace Avemo {

namespace {

// Sums the first `period` samples and turns the sum into their mean at the
// last of them, so the average starts from a plain mean instead of from 0.
void seed(float& ema, uint16_t period, uint16_t stepCount, float x)
{
    if (stepCount >= period)
        return;
    ema += x;
    if (stepCount == period - 1)
        ema /= static_cast<float>(period);
}

} // namespace

StableStop::StableStop(bool active, uint16_t fastPeriod, uint16_t slowPeriod, uint16_t stopCount, uint16_t stopDelta)
    : m_active(active),
      m_fastPeriod(fastPeriod),
      m_slowPeriod(slowPeriod),
      m_fastAlpha(2.0f / (static_cast<float>(fastPeriod) + 1.0f)),
      m_slowAlpha(2.0f / (static_cast<float>(slowPeriod) + 1.0f)),
      m_stopCount(stopCount),
      m_stopDelta(stopDelta)
{
}

StableStop::StableStop(const StableStopSettings& settings)
    : StableStop(settings.isReportEnabled || settings.isEnabled, settings.fastEmaPeriod, settings.slowEmaPeriod,
                 settings.stopCount, settings.stopDelta)
{
}

void StableStop::update(int64_t sample, int64_t elapsed)
{
    if (!m_active || m_stable)
        return;
    if (elapsed < (m_lastStep + 1) * StepMicros)
        return;
    m_lastStep = elapsed / StepMicros;
    const float x = static_cast<float>(sample);

    seed(m_fastEma, m_fastPeriod, m_stepCount, x);
    seed(m_slowEma, m_slowPeriod, m_stepCount, x);
    // Saturates instead of wrapping: a wrap would start seeding again on top
    // of a running average after a very long stage.
    if (m_stepCount < std::numeric_limits<uint16_t>::max())
        ++m_stepCount;
    m_stable = check(x);
}

bool StableStop::check(float x)
{
    if (m_stepCount <= m_fastPeriod || m_stepCount <= m_slowPeriod)
        return false;
    m_fastEma = (x - m_fastEma) * m_fastAlpha + m_fastEma;
    m_slowEma = (x - m_slowEma) * m_slowAlpha + m_slowEma;
    if (m_closeCount >= m_stopCount) {
        ++m_closeCount;
        return true;
    }
    // The fast average in megabits per second times stopDelta, compared in
    // bytes per second: 420 means the averages differ by less than 0.336 %.
    const float threshold = static_cast<float>(m_stopDelta) * (m_fastEma * 8.0f / 1000000.0f);
    if (threshold > std::fabs(m_fastEma - m_slowEma))
        ++m_closeCount;
    else
        m_closeCount = 0;
    return false;
}

} // namespace Avemo
