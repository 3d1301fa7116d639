#pragma once
// The one way a configuration or connection error ends the run, and the
// handlers the entry registers for process exit and termination.

#include <string>

namespace Avemo::CLI {

// Logs "context - message (code)" at error level, then exits with status 2.
[[noreturn]] void fatalError(const char* code, const char* message, const char* context);
// Standard output took no more of the run's output (a full disk, a closed
// pipe): writes "[error] Output - Cannot write to standard output: CAUSE
// (OutputError)" straight to standard error, then exits with
// OutputFailedStatus. The result was lost, so the run must not look like one
// that went through.
inline constexpr int OutputFailedStatus = 74; // EX_IOERR
[[noreturn]] void outputFailed(int error);
// The text fatalError logs.
std::string fatalErrorText(const char* code, const char* message, const char* context);

// Registered as a process exit handler; does nothing.
void emptyHandler();

// Registered as the terminate handler: an exception that escapes ends the
// process abnormally and without a message. It must never return.
[[noreturn]] void terminateQuietly();

} // namespace Avemo::CLI
