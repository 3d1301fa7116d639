#include "suite/IntervalTimer.h"

#include <limits>
#include <unistd.h>

namespace Avemo {

IntervalTimer::IntervalTimer(boost::shared_ptr<SuiteClock> clock, int64_t intervalMicros)
    : m_clock(std::move(clock)), m_intervalMicros(intervalMicros), m_startMicros(m_clock ? m_clock->now() : 0)
{
}

int64_t IntervalTimer::wait()
{
    // A negative interval would turn into a sleep of over an hour as an
    // unsigned count; it sleeps not at all instead.
    if (m_intervalMicros > 0) {
        const int64_t most = std::numeric_limits<uint32_t>::max();
        ::usleep(static_cast<useconds_t>(m_intervalMicros < most ? m_intervalMicros : most));
    }
    return m_intervalMicros;
}

} // namespace Avemo
