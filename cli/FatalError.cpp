#include "cli/FatalError.h"

#include "suite/Logger.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace Avemo::CLI {

void fatalError(const char* code, const char* message, const char* context)
{
    // Several threads can meet the same failure at once (every upload worker
    // gets the same refusal): the first reports it and ends the process, the
    // others wait for that end, since exit must not run twice at once.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;)
            ::pause();
    AVEMO_LOG(LogError, "%s - %s (%s)", context ? context : "", message ? message : "", code ? code : "");
    std::exit(2);
}

void emptyHandler() {}

void terminateQuietly() { std::abort(); }

} // namespace Avemo::CLI
