#pragma once
// The process-wide record of the times the process was stopped (Ctrl-Z then
// fg, SIGSTOP then SIGCONT, a debugger). A stopped process measures nothing:
// a round trip whose reply is read after a stop timed the stop as well as the
// network, and only the process itself can tell that it was stopped.
//
// A SIGCONT is no sign of a stop: the kernel delivers it to a running process
// too (any kill -CONT, a supervisor resuming its process group). What tells a
// stop is that Linux makes a wait in epoll_wait fail with EINTR once the
// process that was stopped by a stop signal runs again, even with every
// signal blocked and no handler installed, while a SIGCONT to a running
// process leaves the wait alone. So a watcher thread, started once and never
// ended, waits in epoll_wait a tick at a time with all signals blocked; an
// EINTR is a stop. A stop that finds the wait already ending (woken, not yet
// run) or the watcher between waits does not interrupt it, but makes the
// watcher leave its processor once more than its sleep in the wait: the
// thread's count of voluntary context switches tells that stop, as the
// watcher itself never blocks elsewhere. A stop is recorded from the
// watcher's last tick before it (the latest time at which the process surely
// ran) to the moment the wait returned. The program's signal handling is
// left as it is.
//
// Times are CLOCK_MONOTONIC microseconds. The record keeps the latest
// MaxStops stops: a question is about the last seconds only.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Avemo::Posix::ProcessStops {

// The watcher's tick: the most by which a stop's recorded start can come
// before its true start.
constexpr int TickMillis = 15;
constexpr size_t MaxStops = 64;
// How long a question waits at most for the watcher to run after a
// continue (a machine so busy that it did not run for so long is no stop).
constexpr int64_t SyncBoundMicros = 1000000;

struct Stop {
    int64_t from = 0; // the watcher's last tick before the stop
    int64_t to = 0;   // when the watcher ran again
};

// Starts the watcher unless it runs; false when it cannot be started (then
// no stop is ever seen). Any thread, any number of times; a child made by
// fork starts its own at its first call.
bool watch();

// The latest recorded stop that overlaps [from, to] (it began before `to`
// and ended after `from`). A stop that ended before
// the call and that the watcher has not recorded yet (it had not run since
// the continue) is waited for, at most SyncBoundMicros, unless the watcher
// has already ticked past `to`.
std::optional<Stop> stopDuring(int64_t from, int64_t to);

// CLOCK_MONOTONIC microseconds, the record's time base.
int64_t nowMicros();

} // namespace Avemo::Posix::ProcessStops
