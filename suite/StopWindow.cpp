/*
 * Checks the process's stop record for the span since construction, skipping it when this thread
 * never left its processor meanwhile.
 */
#include "suite/StopWindow.h"

namespace Avemo {

StopWindow::StopWindow(const SuiteClock& clock)
    : m_clock(clock), m_switches(clock.systemClock()->threadSwitches()), m_start(clock.now())
{
}

bool StopWindow::stopped() const
{
    // A negative starting count skips this shortcut, so the stop record is always asked.
    if (m_switches >= 0 && m_clock.systemClock()->threadSwitches() == m_switches)
        return false;
    return m_clock.stoppedDuring(m_start, m_clock.now());
}

} // namespace Avemo
