/*
 * Applies the command-line options to a run: configureHttp gives every web request the bind
 * setting and CA bundle, and onConfigurationReceived either prints the server list and exits, or
 * copies the bind setting and progress rate into the suite and fills the result record's
 * configuration data.
 */
#include "cli/AppEventHandler.h"

#include "suite/config/Stage.h"

#include <cstdlib>
#include <ctime>

namespace Avemo::Kestrun {

// The bind setting is read once here and reused for web requests and the suite.
AppEventHandler::AppEventHandler(Options* options) : m_options(options), m_bindSetting(options->bindSettings()) {}

void AppEventHandler::configureHttp(Http::HttpRequestOptions& http)
{
    Http::curlBindString(http, m_bindSetting);
    http.caBundlePath = m_options->caCertificate();
}

void AppEventHandler::onConfigurationReceived(EngineConfiguration& engine, AppSettings& settings,
                                              boost::shared_ptr<IEventListener>& writer, TestResult& result)
{
    if (m_options->listServers()) {
        if (writer)
            writer->onServerList(engine.serverList());
        // Exits with status 0 whether or not a writer printed the list; nothing below runs.
        std::exit(0);
    }
    Config::Suite& suite = engine.suite();
    suite.setBindSetting(m_bindSetting);
    const EngineSettings& engineSettings = suite.engineSettings();
    if (writer)
        writer->onTestDuration(static_cast<int64_t>(engineSettings.testDurationSeconds));

    result.config.downloadStartConnections = engineSettings.threadCount;
    result.config.uploadStartConnections = engineSettings.threadCount;
    result.config.isp = settings.ispName;
    result.config.configurationKey = settings.customerName;
    result.config.retrievedAt = static_cast<long>(std::time(nullptr));
    // 1 when the client is the primary measuring side for uploads, otherwise 0.
    result.uploadMethod = suite.isClientPrimaryMeasureMethod(Config::StageType::Upload) ? 1 : 0;

    const int rate = m_options->progressRate();
    // A rate of 0 keeps the configured progress rate; any other value is narrowed to 8 bits.
    if (rate != 0)
        suite.setProgressRate(static_cast<uint8_t>(rate));
}

} // namespace Avemo::Kestrun
