/*
 * Writes program output straight to descriptor 1 with write, after flushing the C++ and C streams
 * so their buffered text comes first. Any failed write or flush goes to CLI::outputFailed with an
 * error number.
 */
#include "cli/output/StandardOutput.h"

#include "cli/FatalError.h"

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <unistd.h>

namespace Avemo::Kestrun {

namespace {

// How long a descriptor that someone made non-blocking may stay full before
// the output counts as lost.
constexpr int BlockedOutputMillis = 30000;

void flushStreams()
{
    // Cleared so that a failing flush that sets no errno reports EIO rather than an older error.
    errno = 0;
    std::cout.flush();
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        CLI::outputFailed(errno != 0 ? errno : EIO);
}

} // namespace

void writeStandardOutput(std::string_view text)
{
    flushStreams();
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A write returning 0 counts as EIO.
        const int error = n < 0 ? errno : EIO;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            // A non-blocking descriptor gets up to 30 s to drain; a timeout or poll failure
            // reports EAGAIN.
            if (::poll(&ready, 1, BlockedOutputMillis) > 0)
                continue;
        }
        CLI::outputFailed(error);
    }
}

void writeOutput(std::ostream& out, std::string_view text, bool flush)
{
    // Matched by identity; only std::cout itself takes the descriptor path.
    if (&out == &std::cout) {
        writeStandardOutput(text);
        return;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (flush)
        out.flush();
}

void finishStandardOutput() { flushStreams(); }

} // namespace Avemo::Kestrun
