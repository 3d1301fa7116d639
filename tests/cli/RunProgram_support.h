#pragma once
// Runs one of the built programs as a child process and collects what it did.
// The child gets a network namespace of its own, so that nothing it does can
// reach a network outside the test.
#include <string>
#include <vector>

namespace KestrunTest {

struct ProgramRun {
    int status = -1;      // exit status, or -1 when the child did not exit normally
    int signal = 0;       // the signal that ended it, if any
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs bin/<program> with argument 0 set to the program's name; standard
// input carries the given text. Every run is bounded by timeoutSeconds.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input = "", int timeoutSeconds = 20);

// Log lines start with a local time stamp; this replaces each by "[T]".
std::string maskTimestamps(const std::string& text);

} // namespace KestrunTest
