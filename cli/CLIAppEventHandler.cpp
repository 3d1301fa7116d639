/*
 * Adds a privacy-consent step after the base handling of a received configuration: the consent is
 * checked against the process settings storage, the accept option, the standard console and the
 * current time, and a refused outcome ends the process with status 1.
 */
#include "cli/CLIAppEventHandler.h"

#include "cli/PrivacyConsent.h"
#include "cli/settings/ProcessSettings.h"

#include <cstdlib>
#include <ctime>

namespace Avemo::CLI {

CLIAppEventHandler::CLIAppEventHandler(Avemo::Kestrun::Options* options) : AppEventHandler(options) {}

void CLIAppEventHandler::onConfigurationReceived(EngineConfiguration& engine, Avemo::Kestrun::AppSettings& settings,
                                                 boost::shared_ptr<Avemo::Kestrun::IEventListener>& writer,
                                                 TestResult& result)
{
    AppEventHandler::onConfigurationReceived(engine, settings, writer, result);
    // An empty message or a timeout of zero or less skips the consent step entirely.
    if (settings.gdprMessage.empty() || settings.gdprAcceptTimeout <= 0)
        return;
    ConsentConsole console = standardConsole();
    const ConsentOutcome outcome = ensureGdprConsent(*processSettingsStorage(), settings.gdprMessage, settings.gdprAcceptTimeout,
                                                     m_options->acceptGdpr(), console,
                                                     static_cast<int64_t>(std::time(nullptr)));
    // Only Refused ends the process; any other outcome lets the run go on.
    if (outcome == ConsentOutcome::Refused)
        std::exit(1);
}

} // namespace Avemo::CLI
