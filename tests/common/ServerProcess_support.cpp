/*
 * Forks and execs the test server with its stdout on a pipe, and reads that pipe until the
 * "listening on" line gives the port. stop() ends the child with SIGTERM and reaps it; the
 * destructor calls it and removes the log. records() and findRecord() reread the whole JSON-lines
 * log until enough matches appear or the timeout passes. port() is 0 when start-up failed, so
 * running() is false then.
 */
#include "common/ServerProcess.h"

#include "common/SteadyMillis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace TestServerSupport {

using TestSupport::steadyMillis;

namespace {

// Starting or ending takes milliseconds on an idle machine, but seconds for
// a sanitizer build when every core is busy several times over; both waits
// end as soon as the server has done it.
constexpr int64_t StartStopMillis = 30000;

} // namespace

ServerProcess::ServerProcess(std::vector<std::string> flags)
{
    // mkstemp creates the file, so the name is unique. The descriptor is closed because the server
    // opens the log by name; the destructor unlinks it.
    char logTemplate[] = "/tmp/kestrun-testserver-log-XXXXXX";
    const int logFd = mkstemp(logTemplate);
    if (logFd >= 0) {
        ::close(logFd);
    }
    m_logPath = logTemplate;
    int out[2];
    if (pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    std::vector<std::string> args = {std::string(KESTRUN_BIN_DIR) + "/kestrun-testserver", "--port", "0",
                                     "--quiet", "--log", m_logPath};
    // Caller flags come after the defaults, so the server sees them last.
    args.insert(args.end(), flags.begin(), flags.end());
    m_pid = fork();
    if (m_pid == 0) {
        // The child's stdout becomes the pipe's write end, where the server prints its listening
        // line. If execv fails, _exit(127) ends the child without running the parent's atexit
        // handlers.
        dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(out[1]);
    std::string text;
    const int64_t deadline = steadyMillis() + StartStopMillis;
    while (steadyMillis() < deadline && text.find("listening on") == std::string::npos) {
        pollfd watch{out[0], POLLIN, 0};
        // A 100 ms poll lets the deadline be checked even while the server prints nothing.
        if (poll(&watch, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Wait for the whole line.
        const size_t at = text.find("listening on");
        if (at != std::string::npos && text.find('\n', at) == std::string::npos) {
            text.resize(at);
        }
    }
    ::close(out[0]);
    // "listening on HOST:PORT", on whichever host the flags chose.
    const size_t at = text.find("listening on ");
    const size_t colon = at == std::string::npos ? at : text.rfind(':', text.find('\n', at));
    if (colon == std::string::npos || colon < at) {
        ADD_FAILURE() << "server did not report listening: " << text;
        return;
    }
    // atoi stops at the newline after the digits.
    m_port = std::atoi(text.c_str() + colon + 1);
    const size_t http = text.find("http on 127.0.0.1:");
    if (http != std::string::npos) {
        // Read only from what the loop collected; without that phrase httpPort() stays 0.
        m_httpPort = std::atoi(text.c_str() + http + std::strlen("http on 127.0.0.1:"));
    }
}

ServerProcess::~ServerProcess()
{
    // m_pid is positive only while the child is unreaped, so a server already stopped is not
    // checked twice.
    if (m_pid > 0) {
        // A sanitizer report or a crash inside the server shows up here.
        EXPECT_EQ(stop(), 0) << "the server did not end cleanly on SIGTERM";
    }
    ::unlink(m_logPath.c_str());
}

int ServerProcess::stop()
{
    if (m_pid <= 0) {
        return -1;
    }
    // waitpid with WNOHANG every 10 ms lets the 30 s deadline bound the wait.
    kill(m_pid, SIGTERM);
    int status = 0;
    const int64_t deadline = steadyMillis() + StartStopMillis;
    while (steadyMillis() < deadline) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            // A death by signal, including a sanitizer abort, gives -1, like the SIGKILL path
            // below.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The blocking waitpid after SIGKILL reaps the child, so no zombie is left.
    kill(m_pid, SIGKILL);
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    return -1;
}

std::vector<boost::json::object> ServerProcess::records(const std::string& event, size_t minimum,
                                                        int timeoutMs) const
{
    // Each pass starts from an empty result, so records never pile up across rereads. A line that
    // is not an object fails the test but is skipped.
    const int64_t deadline = steadyMillis() + timeoutMs;
    std::vector<boost::json::object> found;
    while (true) {
        found.clear();
        std::ifstream in(m_logPath);
        std::string line;
        while (std::getline(in, line)) {
            boost::system::error_code ec;
            auto value = boost::json::parse(line, ec);
            if (ec || !value.is_object()) {
                ADD_FAILURE() << "log line is not a JSON object: " << line;
                continue;
            }
            if (value.as_object().at("event").as_string() == event) {
                found.push_back(value.as_object());
            }
        }
        // On timeout it returns fewer than minimum, leaving the count check to the caller.
        if (found.size() >= minimum || steadyMillis() >= deadline) {
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<boost::json::object> ServerProcess::findRecord(const std::string& event, const std::string& field,
                                                            const std::string& value, int timeoutMs) const
{
    const int64_t deadline = steadyMillis() + timeoutMs;
    while (true) {
        // Minimum 0 and timeout 0 make records() return after one read; the waiting happens in
        // this loop instead.
        for (const auto& record : records(event, 0, 0)) {
            const auto* entry = record.if_contains(field);
            if (entry && entry->is_string() && entry->as_string() == value) return record;
        }
        if (steadyMillis() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace TestServerSupport
