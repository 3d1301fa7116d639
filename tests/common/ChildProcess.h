#pragma once
// A program started by a test: its standard output is read line by line,
// and it is always ended (SIGTERM, then SIGKILL) when the object goes.
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, bool mergeStderr = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads lines until one starts with prefix; false on time-out or end.
    bool waitForLine(const std::string& prefix, std::string& line, int timeoutMillis);
    // Reads until the program closes its output; false when time runs out.
    bool readToEnd(int timeoutMillis);
    // Everything read from the program's output so far.
    const std::string& output() const { return m_output; }
    // Waits for the program to end by itself; its wait status, or -1 when
    // it is still running after the time.
    int wait(int timeoutMillis);
    // Ends the process; returns its wait status.
    int stop();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    // Reads what is there within the time; false at the end of the output.
    bool readSome(int timeoutMillis);

    std::string m_pending;
    std::string m_output;
    bool m_reaped = false;
    int m_status = 0;
};

struct RunResult {
    int exitStatus = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
    bool timedOut = false;
};

struct RunOptions {
    int timeoutMillis = 30000; // then the program is killed
    std::string input;         // its standard input, read from a file
    std::string workingDir;    // empty: the test's own
    // The file to run, argv[0] then being only the name the program sees;
    // empty: argv[0] looked up in PATH.
    std::string executable;
    // A network namespace of its own for the program: no route anywhere, not
    // even to the host's loopback (exit status 126 when none can be made).
    bool privateNetwork = false;
};

// Runs a program to its end and collects its exit status and output.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options);
RunResult runProgram(const std::vector<std::string>& argv, int timeoutMillis = 30000,
                     const std::string& input = std::string(), const std::string& workingDir = std::string());

// The port of a "listening on HOST:PORT" line, or -1.
int portFromListeningLine(const std::string& line);

} // namespace TestSupport
