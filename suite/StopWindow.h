#pragma once
// A span of time, opened now, of which a thread asks at its end whether the
// process was stopped in it. Asking the record of stops may have to wait for
// its watcher to run; a thread whose count of leaving its processor did not
// change ran throughout the span, so it was not stopped, and is answered at
// once. Made and asked on the same thread.
#include "suite/SuiteClock.h"

#include <cstdint>

namespace Avemo {

class StopWindow {
public:
    explicit StopWindow(const SuiteClock& clock);

    // When the span began, on the clock's time.
    int64_t start() const { return m_start; }
    // Whether the process was stopped between start() and now.
    bool stopped() const;

private:
    const SuiteClock& m_clock;
    int64_t m_switches;
    int64_t m_start;
};

} // namespace Avemo
