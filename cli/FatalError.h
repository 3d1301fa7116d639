#pragma once
// The one way a configuration or connection error ends the run, and the
// handlers the entry registers for process exit and termination.

#include <string>

namespace Avemo::CLI {

// Logs "context - message (code)" at error level, then exits with status 2.
[[noreturn]] void fatalError(const char* code, const char* message, const char* context);
// The text fatalError logs.
std::string fatalErrorText(const char* code, const char* message, const char* context);

// Registered as a process exit handler; does nothing.
void emptyHandler();

// Registered as the terminate handler: an exception that escapes ends the
// process abnormally and without a message. It must never return.
[[noreturn]] void terminateQuietly();

} // namespace Avemo::CLI
