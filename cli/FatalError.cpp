#include "cli/FatalError.h"

#include "suite/Logger.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Avemo::CLI {

namespace {

// Exit must not run twice at once: should a second thread meet a fatal
// failure while the first is ending the process, it waits for that end,
// which comes when the first exit completes.
void claimTheEnd()
{
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;)
            ::pause();
}

} // namespace

void fatalError(const char* code, const char* message, const char* context)
{
    claimTheEnd();
    AVEMO_LOG(LogError, "%s", fatalErrorText(code, message, context).c_str());
    std::exit(2);
}

void outputFailed(int error)
{
    claimTheEnd();
    // Not through the logger: the writer may print log records on standard
    // output, and another thread may hold the logger's lock while it waits
    // for this exit. One write, so that the line stays whole.
    const std::string cause = std::string("Cannot write to standard output: ") + std::strerror(error);
    const std::string line = "[error] " + fatalErrorText("OutputError", cause.c_str(), "Output") + "\n";
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    std::exit(OutputFailedStatus);
}

std::string fatalErrorText(const char* code, const char* message, const char* context)
{
    return std::string(context ? context : "") + " - " + (message ? message : "") + " (" + (code ? code : "") + ")";
}

void emptyHandler() {}

void terminateQuietly() { std::abort(); }

} // namespace Avemo::CLI
