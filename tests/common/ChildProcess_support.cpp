/*
 * Starts programs for tests with fork and exec and reads their output through pipes. ChildProcess
 * keeps one running program: its standard output (and standard error when merged) arrives through
 * a pipe, and readSome appends each chunk both to m_pending, which waitForLine consumes line by
 * line, and to m_output, which keeps everything. wait and stop reap the process once and keep its
 * status in m_reaped and m_status for later calls. runProgram instead runs a program to its end,
 * feeding standard input from an in-memory file and draining standard output and standard error
 * together until both close or the deadline passes.
 */
#include "common/ChildProcess.h"

#include "common/SteadyMillis.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

namespace {

// Pointers into the given strings, ended by the null that execvp needs; they stay valid only while
// argv lives unchanged.
std::vector<char*> toArgv(const std::vector<std::string>& argv)
{
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool mergeStderr)
{
    int fds[2];
    // With O_CLOEXEC the executed program keeps only the copies dup2 makes; when the pipe cannot
    // be made, m_pid and m_out stay -1, so readSome returns false and wait returns -1 at once.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    auto args = toArgv(argv);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (mergeStderr)
            dup2(fds[1], STDERR_FILENO);
        // execvp looks args[0] up in PATH; exit status 127 marks a program that could not be run
        // at all.
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent closes its write end so that read reports end of output once the child side
    // closes.
    close(fds[1]);
    m_out = fds[0];
}

ChildProcess::~ChildProcess()
{
    stop();
    if (m_out >= 0)
        close(m_out);
}

bool ChildProcess::readSome(int timeoutMillis)
{
    if (m_out < 0)
        return false;
    pollfd p{m_out, POLLIN, 0};
    // A time-out or poll error counts as still open with nothing read: the caller decides by its
    // own deadline whether to try again.
    if (poll(&p, 1, timeoutMillis) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = read(m_out, buf, sizeof buf);
    // Zero means end of output; a read error is treated the same.
    if (n <= 0)
        return false;
    m_pending.append(buf, static_cast<size_t>(n));
    m_output.append(buf, static_cast<size_t>(n));
    return true;
}

bool ChildProcess::waitForLine(const std::string& prefix, std::string& line, int timeoutMillis)
{
    const int64_t deadline = steadyMillis() + timeoutMillis;
    for (;;) {
        size_t nl;
        // Buffered lines are checked before reading more, and lines that do not match are dropped,
        // so a later call never sees them; a last piece without a newline is never matched, and
        // line is left holding the last whole line read.
        while ((nl = m_pending.find('\n')) != std::string::npos) {
            line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0)
                return true;
        }
        const int64_t left = deadline - steadyMillis();
        // Each read waits only for what is left: with a 1000 ms time-out and 400 ms spent, poll
        // waits at most 600 ms.
        if (left <= 0 || !readSome(static_cast<int>(left)))
            return false;
    }
}

bool ChildProcess::readToEnd(int timeoutMillis)
{
    const int64_t deadline = steadyMillis() + timeoutMillis;
    for (;;) {
        const int64_t left = deadline - steadyMillis();
        if (left <= 0)
            return false;
        // End of output is success; running out of time first is failure.
        if (!readSome(static_cast<int>(left)))
            return true;
    }
}

int ChildProcess::wait(int timeoutMillis)
{
    // Once reaped, the stored status is returned again; a child never started gives -1.
    if (m_pid <= 0 || m_reaped)
        return m_reaped ? m_status : -1;
    const int64_t deadline = steadyMillis() + timeoutMillis;
    // The do-while checks at least once, so a time-out of 0 still reaps a child that has already
    // ended.
    do {
        if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_reaped = true;
            return m_status;
        }
        usleep(20000);
    } while (steadyMillis() < deadline);
    return -1;
}

int ChildProcess::stop()
{
    if (m_pid <= 0 || m_reaped)
        return m_status;
    // SIGTERM first, then up to 100 checks 50 ms apart (about 5 s), then SIGKILL and a blocking
    // wait, so a started child is reaped before stop returns.
    kill(m_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
            m_reaped = true;
            return m_status;
        }
        usleep(50000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &m_status, 0);
    m_reaped = true;
    return m_status;
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options)
{
    RunResult result;
    // Standard input from a file rather than a pipe: the whole of it is there
    // before the program starts, whether or not the program ever reads it.
    const int in = memfd_create("stdin", MFD_CLOEXEC);
    // When the in-memory file cannot be made, the result keeps exitStatus -1 with empty output.
    if (in < 0)
        return result;
    if (!options.input.empty() &&
        write(in, options.input.data(), options.input.size()) != static_cast<ssize_t>(options.input.size())) {
        close(in);
        return result;
    }
    // Rewinds so the child reads from the start; the duplicated descriptor shares this file
    // offset.
    lseek(in, 0, SEEK_SET);
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        close(in);
        return result;
    }
    auto args = toArgv(argv);
    const char* file = options.executable.empty() ? args[0] : options.executable.c_str();
    pid_t pid = fork();
    if (pid == 0) {
        // A new network namespace alone needs privileges; the second try also makes a user
        // namespace, in which an unprivileged process may make one.
        if (options.privateNetwork && unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // A working folder that cannot be entered also ends the child with 126, before anything
        // runs.
        if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0)
            _exit(126);
        execvp(file, args.data());
        _exit(127);
    }
    // The parent closes its copies of the write ends, so each pipe reaches its end once the child
    // side closes it.
    close(in);
    close(outPipe[1]);
    close(errPipe[1]);

    const int64_t deadline = steadyMillis() + options.timeoutMillis;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts the pipes not yet at their end; the loop ends when both are.
    int open = 2;
    while (open > 0) {
        const int64_t left = deadline - steadyMillis();
        // On time-out the child is killed and reading stops; output gathered so far is kept, and
        // the waitpid below reaps the killed child.
        if (left <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // A time-out or interrupted poll loops back so that the deadline check decides.
        if (poll(fds, 2, static_cast<int>(left)) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or an error and closes
            // that pipe; a slot set to -1 is ignored by poll.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // For example, exit code 3 gives 3, and an end by SIGKILL (9) gives 137.
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitStatus = 128 + WTERMSIG(status);
    return result;
}

// The short form uses the default options: no separate executable and no private network.
RunResult runProgram(const std::vector<std::string>& argv, int timeoutMillis, const std::string& input,
                     const std::string& workingDir)
{
    RunOptions options;
    options.timeoutMillis = timeoutMillis;
    options.input = input;
    options.workingDir = workingDir;
    return runProgram(argv, options);
}

int portFromListeningLine(const std::string& line)
{
    const auto colon = line.rfind(':');
    if (colon == std::string::npos)
        return -1;
    try {
        return std::stoi(line.substr(colon + 1));
    } catch (...) {
        return -1;
    }
}

} // namespace TestSupport
