#pragma once
// Tells the legacy HTTP test of the spans of time in which the process was
// stopped (SIGSTOP, Ctrl-Z) and continued, from the process-wide record of
// stops that the engine's stages ask too (suite/posix/ProcessStops): whether
// a transfer, or a stage's end, fell into one. What the kernel and the peer
// did meanwhile is no measurement of the link, and a time-out that ran out
// while the process was stopped is no failure of the peer. A stop of any
// length counts; a continue sent to a running process is none.
#include <cstdint>
#include <optional>

namespace Avemo::Kestrun {

class ProcessStopDetector {
public:
    // Steady-clock microseconds: the record's last tick before the stop and
    // the time its watcher ran again after it.
    struct Stop {
        int64_t from = 0;
        int64_t to = 0;
    };

    // Starts the record's watcher unless it runs. Where it cannot run no
    // stop is ever seen, and the test measures as it would without.
    ProcessStopDetector();

    // The latest stop that overlaps [from, to] (steady-clock microseconds,
    // to no later than now), also one that ended just before the question.
    std::optional<Stop> stopBetween(int64_t from, int64_t to) const;

    // The steady clock the spans are on.
    static int64_t now();
};

} // namespace Avemo::Kestrun
