/*
 * Runs a built program as a forked child with a network namespace of its own, feeding standard
 * input from one temporary file and capturing standard output and error in two more. The parent
 * polls for the child's exit until a deadline and kills it past that. maskTimestamps makes
 * captured log text comparable by rewriting each line's leading time stamp.
 */
#include "cli/RunProgram_support.h"

#include <boost/regex.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace KestrunTest {

namespace {

// Rewinds first, since the child's writes through the shared descriptor leave the offset at the
// end; reads 4 KiB blocks until fread returns zero.
std::string readAll(std::FILE* file)
{
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

} // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                      int timeoutSeconds)
{
    const std::string path = std::string(KESTRUN_BIN_DIR) + "/" + program;
    // argv[0] is the bare program name; argv points into these strings, so they must outlive
    // execv.
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (!in || !out || !err)
        throw std::runtime_error("cannot create temporary files");
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);

    const pid_t pid = fork();
    if (pid == 0) {
        // A namespace of its own: no route anywhere, not even to the host's loopback.
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            _exit(126);
        // The child shares this descriptor's offset with the parent's FILE; setting it to zero
        // makes the child read the input from its first byte.
        lseek(fileno(in), 0, SEEK_SET);
        dup2(fileno(in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; 126 marks a namespace that could not be made, 127 a
        // failed exec.
        _exit(127);
    }

    ProgramRun run;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // Polls without blocking, every 5 ms, so the deadline can be checked between polls.
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            run.timedOut = true;
            // Killed by SIGKILL and then reaped, so status stays -1 and signal becomes 9.
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus))
        run.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        run.signal = WTERMSIG(wstatus);
    run.out = readAll(out);
    run.err = readAll(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return run;
}

std::string maskTimestamps(const std::string& text)
{
    // Without a flag saying otherwise, Boost's ^ also matches after each newline, so every line's
    // leading stamp is replaced, not only the first.
    static const boost::regex stamp("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] ");
    return boost::regex_replace(text, stamp, "[T] ");
}

} // namespace KestrunTest
