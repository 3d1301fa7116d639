#pragma once
// Fetches the configuration document (from the configuration service, or a
// local file), reads its application part and hands its engine part to the
// engine configuration, falling back once to "settings.json" in the working
// folder when the document cannot be used.
#include "cli/AppSettings.h"
#include "cli/http/EventHandler.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/http/HttpClient.h"

#include <boost/shared_ptr.hpp>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace Avemo::Kestrun {

struct ConfigurationSource {
    boost::shared_ptr<Http::IFactory> factory;
    boost::shared_ptr<Http::EventHandler> handler;
    // Ends the process; tests replace it to observe the status.
    std::function<void(int)> exitProcess;
    // True when standard input, output or error is a terminal.
    std::function<bool()> anyTerminal;

    explicit ConfigurationSource(boost::shared_ptr<Http::IFactory> requestFactory);
};

// The location with the query that describes this host and the server asked
// for; a location without "http" in it (a local file) is left unchanged.
std::string buildConfigRequestParameters(const std::string& location, int serverId, const std::string& serverHost,
                                         const std::map<std::string, std::string>& overrides);

// True when the engine configuration was read from a document. location may
// become "settings.json"; settings gets the application part of the document
// that was used.
bool fetchConfiguration(ConfigurationSource& source, std::string& location, AppSettings& settings,
                        EngineConfiguration& engine, const std::string& programName);

// The document at the location: downloaded, or read from a local file of at
// most 204800 bytes. problem says why there is none (a failed transfer, a
// file that cannot be read or is too large) and is empty otherwise.
std::string fetchConfigurationDocument(ConfigurationSource& source, const std::string& location,
                                       std::string& problem);
boost::shared_ptr<Http::IResponse> requestConfiguration(ConfigurationSource& source, const std::string& url);
void checkConfigurationResponse(ConfigurationSource& source, const boost::shared_ptr<Http::IResponse>& response);
void handleRateLimit(ConfigurationSource& source, const std::string& body);

// The start-up delay range in microseconds for a local time; (0, 0) for none.
std::pair<int64_t, int64_t> startupJitterRange(const struct tm& local);
void startupJitter();

} // namespace Avemo::Kestrun
