#pragma once
// The one way the program's output reaches standard output. A write that
// the descriptor does not take (ENOSPC on a full disk, EPIPE from a closed
// pipe with SIGPIPE ignored, ...) ends the run through outputFailed: a result
// that nobody can read must not end with the status of one that went through.
#include <ostream>
#include <string_view>

namespace Avemo::Kestrun {

// Writes the whole text to descriptor 1, after whatever the C and C++ streams
// still hold, so that the order stays as written.
void writeStandardOutput(std::string_view text);

// Writes text to out: standard output through writeStandardOutput, any other
// stream (a test's) as it is, flushed when asked.
void writeOutput(std::ostream& out, std::string_view text, bool flush);

// Pushes out what the C and C++ streams still hold on standard output and
// checks that every earlier write through them went out; called where the
// process ends after a run that went through.
void finishStandardOutput();

} // namespace Avemo::Kestrun
