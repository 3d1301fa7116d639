#pragma once
// Notices spans of time in which the process was stopped (SIGSTOP, Ctrl-Z)
// and continued. A thread of its own ticks on the steady clock; a gap of
// StallMicros or more between two ticks is a stop when the process was
// continued during it (the platform's watch of SIGCONT, which also tells the
// engine's round trips of a stop): a machine too busy to run the ticker is
// no stop. The gap says when the stop began, which a continue alone cannot. The legacy HTTP test asks it
// whether a transfer, or a stage's end, fell into one: what the kernel and
// the peer did meanwhile is no measurement of the link, and a time-out that
// ran out while the process was stopped is no failure of the peer.
#include "suite/Threading.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <optional>

namespace Avemo::Kestrun {

class ProcessStopDetector {
public:
    static constexpr int64_t TickMicros = 20000;
    // As long as the engine's stall: far longer than any tick.
    static constexpr int64_t StallMicros = 500000;

    // Steady-clock microseconds: the last tick before the stop and the
    // first after it (or the time asked, for a stop the ticker has not yet
    // woken from).
    struct Stop {
        int64_t from = 0;
        int64_t to = 0;
    };

    // Starts the ticking thread. When none can be started no stop is ever
    // seen, and the test measures as it would without.
    explicit ProcessStopDetector(IThreadFactory& threads);
    // Ends the ticking thread and joins it.
    ~ProcessStopDetector();
    ProcessStopDetector(const ProcessStopDetector&) = delete;
    ProcessStopDetector& operator=(const ProcessStopDetector&) = delete;

    // The latest stop that overlaps [from, to] (steady-clock microseconds,
    // to no later than now), also one the ticker has not woken from yet.
    std::optional<Stop> stopBetween(int64_t from, int64_t to) const;

    // The steady clock the spans are on.
    static int64_t now();

    struct State; // shared with the ticking thread

private:
    boost::shared_ptr<State> m_state;
    boost::shared_ptr<IThread> m_thread;
};

} // namespace Avemo::Kestrun
