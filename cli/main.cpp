// Program entry: brings the services up in a fixed order. The console logger
// exists before any option is handled, and option errors end the process
// before anything touches the network.
#include "cli/BuiltInHosts.h"
#include "cli/CLIAppEventHandler.h"
#include "cli/CLILogger.h"
#include "cli/FatalError.h"
#include "cli/LegacySampleStore.h"
#include "cli/Options.h"
#include "cli/Runner.h"
#include "cli/StandardDescriptors.h"
#include "cli/output/StandardOutput.h"
#include "suite/Logger.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

// Runs before every other static initialiser of the program (the settings
// file is read during static initialisation): no descriptor the program opens
// may take the place of standard input, output or error.
__attribute__((constructor(101))) static void holdStandardDescriptorsFirst()
{
    Avemo::CLI::holdStandardDescriptors();
}

int main(int argc, char** argv)
{
    std::atexit(Avemo::CLI::emptyHandler);
    std::set_terminate(Avemo::CLI::terminateQuietly);

    auto threadFactory = boost::make_shared<Avemo::Posix::ThreadFactory>();
    auto clock = boost::make_shared<Avemo::Posix::SystemClock>();

    Avemo::CLI::installCLILogger(clock, threadFactory);
    Avemo::setGlobalLogger(Avemo::CLI::currentCLILogger());

    Avemo::Kestrun::Options& options = Avemo::Kestrun::globalOptions();
    options.registerVariantOptions();
    if (const std::optional<int> status = options.parseArguments(argc, argv)) {
        // Help or version asked for: whatever of it the streams still hold
        // must go out, or the run is no success.
        if (*status == 0)
            Avemo::Kestrun::finishStandardOutput();
        std::exit(*status);
    }

    setlinebuf(stdout);
    setlinebuf(stderr);

    if (!Avemo::Kestrun::reserveLegacySampleStore()) {
        AVEMO_CLI_LOG(Avemo::LogError, "Memory allocation failed.");
        return 1;
    }

    // Conflicting bind options end the process with 3 here.
    boost::shared_ptr<Avemo::Kestrun::AppEventHandler> handler =
        boost::make_shared<Avemo::CLI::CLIAppEventHandler>(&options);
    if (const std::optional<int> status = options.exitRequest())
        std::exit(*status);

    const std::string location =
        options.configUrl().empty() ? std::string(Avemo::Kestrun::kConfigurationEndpoint) : options.configUrl();
    {
        Avemo::Kestrun::Runner runner(location, &options, handler, "human-readable");
        runner.run();
    }
    Avemo::Kestrun::finishStandardOutput();
    return 0;
}
