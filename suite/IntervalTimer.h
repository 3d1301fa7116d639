#pragma once
#include "suite/SuiteClock.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace Avemo {

// Paces a monitor loop. wait() sleeps one whole interval each time and does
// not subtract the loop's own work, so such a loop drifts by that work.
class IntervalTimer {
public:
    IntervalTimer(boost::shared_ptr<SuiteClock> clock, int64_t intervalMicros);

    // Sleeps for the interval (none when it is not positive) and returns it.
    int64_t wait();
    int64_t intervalMicros() const { return m_intervalMicros; }
    int64_t startMicros() const { return m_startMicros; }

private:
    boost::shared_ptr<SuiteClock> m_clock;
    int64_t m_intervalMicros;
    int64_t m_startMicros;
};

} // namespace Avemo
