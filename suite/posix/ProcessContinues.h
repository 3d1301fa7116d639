#pragma once
// When the process was last continued after a stop (Ctrl-Z then fg, a
// debugger, SIGSTOP then SIGCONT). A stopped process measures nothing: a
// round trip whose reply is read after a continue timed the stop as well as
// the network, and only the process itself can tell that it was stopped. The
// kernel says so by delivering SIGCONT, whose handler notes the time.
//
// The handler is installed once per process, the first time watch() is
// called, and disturbs the program around the engine as little as a handler
// can: it runs with SA_RESTART, keeps errno, and calls the handler that was
// there before it, if any. A program that later replaces it only loses this
// knowledge (no continue is seen any more). The handler makes no call that is
// not async-signal-safe.
#include <cstdint>
#include <limits>

namespace Avemo::Posix::ProcessContinues {

// No continue seen since watching began (or watching is not possible here).
constexpr int64_t Never = std::numeric_limits<int64_t>::min();

// Installs the handler unless it is installed; false when it cannot be. Any
// thread, any number of times.
bool watch();

// CLOCK_MONOTONIC microseconds at which the latest continue was handled;
// Never when none was. Read from any thread.
int64_t latestMicros();

} // namespace Avemo::Posix::ProcessContinues
