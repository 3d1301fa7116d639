#include "cli/FatalError.h"

#include "suite/Logger.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace Avemo::CLI {

void fatalError(const char* code, const char* message, const char* context)
{
    // Exit must not run twice at once: should a second thread meet a fatal
    // failure while the first is ending the process, it waits for that end,
    // which comes when the first exit completes.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;)
            ::pause();
    AVEMO_LOG(LogError, "%s", fatalErrorText(code, message, context).c_str());
    std::exit(2);
}

std::string fatalErrorText(const char* code, const char* message, const char* context)
{
    return std::string(context ? context : "") + " - " + (message ? message : "") + " (" + (code ? code : "") + ")";
}

void emptyHandler() {}

void terminateQuietly() { std::abort(); }

} // namespace Avemo::CLI
