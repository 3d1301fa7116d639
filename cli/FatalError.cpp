#include "cli/FatalError.h"

#include "suite/Logger.h"

#include <cstdlib>

namespace Avemo::CLI {

void fatalError(const char* code, const char* message, const char* context)
{
    AVEMO_LOG(LogError, "%s - %s (%s)", context ? context : "", message ? message : "", code ? code : "");
    std::exit(2);
}

void emptyHandler() {}

void terminateQuietly() { std::abort(); }

} // namespace Avemo::CLI
