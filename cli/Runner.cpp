/*
 * Drives one command-line run from configuration to saved result. The constructor reads the
 * options, builds the configuration request and loads it, which also creates the output writer.
 * run then selects a server, runs the TCP or HTTP test suite, saves the result and reports
 * completion, in that order. Server selection either takes the server named on the command line
 * from the configuration's list or runs the latency-based selection, and the chosen server decides
 * the test method. m_result is filled step by step by these calls and by the suites, and is what
 * the saver sends.
 */
#include "cli/Runner.h"

#include "cli/CLILogger.h"
#include "cli/FatalError.h"
#include "cli/LegacyHttpTest.h"
#include "cli/ResultSaver.h"
#include "cli/ServerSelectionListener.h"
#include "cli/TCPTest.h"
#include "cli/output/StandardOutput.h"
#include "cli/Version.h"
#include "suite/LatencyMethod.h"
#include "suite/Logger.h"
#include "suite/PrintableText.h"
#include "suite/ServerSelection.h"
#include "suite/ThreadedStage.h"
#include "suite/stats/SuiteStats.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>

namespace Avemo::Kestrun {

// Host names compare case-insensitively.
bool sameHost(const std::string& a, const std::string& b) { return boost::iequals(a, b); }

namespace {

OutputSettings outputSettingsFrom(const Options& options, const AppSettings& settings)
{
    OutputSettings out;
    // An empty default is passed here because the format chosen for the run is kept separately in
    // m_formatName.
    out.outputFormat = options.outputFormat("");
    out.progress = options.progress();
    out.maxTransferUpdates = options.maxTransferUpdates();
    out.rateUnit = options.rateUnit();
    out.selectionDetails = options.selectionDetails();
    out.stageTimestamps = options.stageTimestamps();
    out.deltaPerf = options.deltaPerf();
    out.productName = settings.productName;
    out.outputHeader = options.outputHeader();
    return out;
}

// Process-wide and never freed: a request thread that outlives the run must
// still find libcurl initialised, so its global clean-up never runs.
Http::HttpRequestOptions* processHttpOptions()
{
    static Http::HttpRequestOptions* const options = new Http::HttpRequestOptions();
    return options;
}

} // namespace

// m_settings starts from an empty property tree and is filled later by fetchConfiguration.
Runner::Runner(const std::string& configLocation, Options* options, boost::shared_ptr<AppEventHandler> handler,
               const std::string& defaultFormat)
    : m_settings(readAppSettings(boost::property_tree::ptree())), m_httpOptions(processHttpOptions()),
      m_requestFactory(boost::make_shared<Http::CurlRequestFactory>(m_httpOptions)), m_handler(std::move(handler)),
      m_source(m_requestFactory), m_location(configLocation), m_options(options)
{
    const Options::ServerChoice choice = m_options->explicitServer();
    m_explicitServer.id = choice.id;
    m_explicitServer.host = choice.host;
    m_formatName = m_options->outputFormat(defaultFormat);
    m_engine = boost::make_shared<EngineConfiguration>(m_requestFactory, "");
    // The location is replaced by the full request, carrying the explicit server and the
    // command-line overrides.
    m_location = buildConfigRequestParameters(m_location, choice.id, choice.host, m_options->overrides());
    // Called last, so a failed load can end the process from within the constructor.
    loadConfiguration();
}

void Runner::loadConfiguration()
{
    // The handler is needed both for HTTP setup and to receive the configuration.
    if (!m_handler)
        CLI::fatalError("ConfigurationError", "Could not retrieve or read configuration", "Configuration");
    // HTTP options are set before the fetch, so the configuration request already uses them.
    m_handler->configureHttp(*m_httpOptions);
    const bool ok = fetchConfiguration(m_source, m_location, m_settings, *m_engine, m_options->programName());
    // The writer is made after the fetch because its settings include the product name from the
    // configuration.
    m_writer = createEventListener(outputSettingsFrom(*m_options, m_settings), m_formatName);
    if (!m_writer)
        std::exit(1);
    // Both must hold: a writer to report to, and a configuration that loaded.
    validateConfiguration(ok);
    m_handler->onConfigurationReceived(*m_engine, m_settings, m_writer, m_result);
}

void Runner::validateConfiguration(bool ok)
{
    if (!ok || !m_writer)
        CLI::fatalError("ConfigurationError", "Could not retrieve or read configuration", "Configuration");
    // A configuration that loaded but lists no servers is also rejected, since nothing could be
    // tested.
    if (m_engine->serverList().empty())
        CLI::fatalError("NoServersException", "No servers defined", "Configuration");
}

void Runner::run()
{
    // The banner is written only for this program name together with the human-readable format.
    if (m_options->programName() == "kestrun" && m_formatName == "human-readable") {
        writeStandardOutput("\n   Kestrun by Avemo\n\n");
    }
    m_writer->setResultId(m_settings.runId);
    AVEMO_LOG(LogInfo, "Server count: %d", static_cast<int>(m_engine->serverList().size()));
    AVEMO_LOG(LogInfo, "app.version: %s", versionText().c_str());

    selectServer();

    const ServerSelectionResult& selection = m_engine->serverSelectionResult();
    // When there is no closest server, a default ServerEntry is logged and reported.
    const ServerEntry best = selection.closestServers.empty() ? ServerEntry() : selection.closestServers.front();
    AVEMO_LOG(LogInfo, "server selected: %d", best.id);
    AVEMO_LOG(LogInfo, "Server id: %d", best.id);
    AVEMO_LOG(LogInfo, "Name: %s", best.name.c_str());
    AVEMO_LOG(LogInfo, "Country: %s", best.country.c_str());
    AVEMO_LOG(LogInfo, "Sponsor: %s", best.sponsor.c_str());
    boost::optional<PingDetails> details;
    if (!selection.pingDetails.empty())
        details = selection.pingDetails.front();
    m_writer->onServerSelected(best, details, m_settings.ispName);

    runTests();
    // Saving comes before onTestComplete, so the writer already has the saved id and share URL
    // when it reports the final result.
    ResultSaver(m_settings, m_requestFactory, m_writer).save(m_result);
    m_writer->onTestComplete(m_result);
}

void Runner::selectServer()
{
    ServerEntry chosen;
    // An id above zero or a non-empty host means a server was named; the first list entry matching
    // either is taken.
    if (m_explicitServer.id > 0 || !m_explicitServer.host.empty()) {
        bool found = false;
        for (const ServerEntry& entry : m_engine->serverList()) {
            const bool idMatch = m_explicitServer.id > 0 && m_explicitServer.id == entry.id;
            const bool hostMatch = !m_explicitServer.host.empty() && sameHost(m_explicitServer.host, entry.host);
            if (idMatch || hostMatch) {
                chosen = entry;
                found = true;
                break;
            }
        }
        if (!found) {
            // Named, so that a mistyped id or host shows as such.
            if (m_explicitServer.id > 0)
                CLI::fatalError("NoSpecifiedServerId",
                                ("Cannot find serverid in configuration: " + std::to_string(m_explicitServer.id)).c_str(),
                                "Configuration");
            CLI::fatalError("NoSpecifiedHost",
                            ("Cannot find host in configuration: " + echoText(m_explicitServer.host)).c_str(),
                            "Configuration");
        }
        // A one-entry selection result takes the place of the latency pass, and 0 is reported as
        // its latency.
        ServerSelectionResult result;
        result.closestServers.push_back(chosen);
        m_writer->onServerLatency(chosen, 0);
        m_writer->onSelectionComplete(chosen, 0);
        m_engine->setServerSelectionResult(result);
        m_result.selection = result;
        m_result.config.selectionMethod = "ArgPref";
    } else {
        auto listener = boost::make_shared<ServerSelectionListener>(m_writer);
        ServerSelection selection(m_engine.get(), listener);
        // The stage maker gives the selection its own suite stats.
        selection.setStageMaker(
            ThreadedStage::maker(boost::make_shared<EngineStats::SuiteStats>(m_engine->threadFactory())));
        selection.run();
        m_result.selection = m_engine->serverSelectionResult();
        // The selection method is recorded as the latency method's name.
        m_result.config.selectionMethod =
            latencyMethodName(m_engine->suite().serverSelectionSettings().latencyMethod, false);
        if (m_result.selection.closestServers.empty())
            listener->onSelectionFailed(m_result.selection);
        chosen = m_result.selection.closestServers.front();
    }
    // A server with a URL is tested over HTTP, and one without over TCP.
    m_testMethod = chosen.url.empty() ? TcpMethod : HttpMethod;
    m_result.config.serverId = chosen.id;
    m_result.config.testMethod = m_testMethod == HttpMethod ? "http" : "tcp";
}

void Runner::runTests()
{
    // The field is reset when no data was given, so supplemental data from an earlier call does
    // not stay in the result.
    if (m_options->supplementalData())
        m_result.supplementalData = *m_options->supplementalData();
    else
        m_result.supplementalData.reset();
    if (m_testMethod == HttpMethod)
        runHttpSuite();
    else
        runTcpSuite();
}

void Runner::runTcpSuite()
{
    AVEMO_LOG(LogInfo, "Running TCP test suite");
    runTCPTests(m_writer, *m_engine, &m_result, m_settings.runId, *m_options);
}

void Runner::runHttpSuite()
{
    AVEMO_LOG(LogInfo, "Running HTTP test suite");
    // The latency flow is created before the throughput flows.
    CreateHTTPLatencyTestFlow(*m_engine, m_requestFactory, &m_result, m_writer);
    CreateHTTPThreadsFlow(*m_engine, m_requestFactory, &m_result, m_writer);
}

} // namespace Avemo::Kestrun
