#include "cli/ProcessStopDetector.h"

#include "suite/posix/ProcessStops.h"

namespace Avemo::Kestrun {

// The record's time is CLOCK_MONOTONIC, which the steady clock of the
// flows (std::chrono::steady_clock) reads too.

ProcessStopDetector::ProcessStopDetector() { Posix::ProcessStops::watch(); }

int64_t ProcessStopDetector::now() { return Posix::ProcessStops::nowMicros(); }

std::optional<ProcessStopDetector::Stop> ProcessStopDetector::stopBetween(int64_t from, int64_t to) const
{
    const auto stop = Posix::ProcessStops::stopDuring(from, to);
    if (!stop)
        return std::nullopt;
    return Stop{stop->from, stop->to};
}

} // namespace Avemo::Kestrun
