#include "cli/ConfigurationDownload.h"

#include "cli/FatalError.h"
#include "cli/HostIdentity.h"
#include "cli/http/CurlHttpResponse.h"
#include "suite/BoundedJson.h"
#include "suite/JsonReader.h"
#include "suite/Logger.h"
#include "suite/PrintableText.h"
#include "suite/TimeHelpers.h"
#include "suite/Url.h"
#include "suite/config/EngineConfigLoader.h"
#include "suite/config/GetOrDefault.h"
#include "suite/http/QueryParameters.h"
#include "suite/posix/RegularFile.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/random/random_device.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace Avemo::Kestrun {

namespace {
constexpr int64_t kRequestTimeoutMillis = 30000;
constexpr int kMaxDocumentBytes = 204800;
constexpr const char* kFallbackFile = "settings.json";

// A local configuration file, as much of it as a downloaded document may
// hold: a bigger file, or a name that is no regular file, is refused at once.
std::string readDocumentFile(const std::string& path, std::string& problem)
{
    Posix::FileText file = Posix::readRegularFile(path, kMaxDocumentBytes);
    if (!file.problem.empty())
        problem = echoText(path) + " " + file.problem;
    return std::move(file.text);
}

// Where a document came from, as the user names it.
std::string documentName(const std::string& location)
{
    return isUrl(location) ? std::string("the downloaded configuration") : echoText(location);
}

// Why the document could not be read, naming where it came from.
std::string documentProblem(const std::string& location, const std::string& document, const std::exception& e)
{
    std::string problem;
    if (dynamic_cast<const boost::property_tree::json_parser_error*>(&e))
        problem = jsonProblem(document);
    if (problem.empty())
        problem = std::string("cannot be used: ") + e.what();
    return documentName(location) + " " + problem;
}
} // namespace

ConfigurationSource::ConfigurationSource(boost::shared_ptr<Http::IFactory> requestFactory)
    : factory(std::move(requestFactory)), handler(boost::make_shared<Http::EventHandler>()),
      exitProcess([](int status) { std::exit(status); }),
      anyTerminal([] { return isatty(0) || isatty(1) || isatty(2); })
{
}

std::string buildConfigRequestParameters(const std::string& location, int serverId, const std::string& serverHost,
                                         const std::map<std::string, std::string>& overrides)
{
    if (location.find("http") == std::string::npos)
        return location;
    Http::QueryParameters query(location);
    const auto [token, digest] = hashedIdentifier(hostName());
    query["uname"] = systemDescription();
    // Encoded here and again when the query is rendered: the service expects it so.
    query["hid"] = Http::percentEncode(token);
    query["sid"] = digest;
    query["deviceId"] = deviceId();
    if (serverId > 0)
        query["serverid"] = std::to_string(serverId);
    else if (!serverHost.empty())
        query["serverhost"] = serverHost;
    for (const auto& [key, value] : overrides)
        query[key] = value;
    return query.toString();
}

std::pair<int64_t, int64_t> startupJitterRange(const struct tm& local)
{
    if (isStartOfQuarterHour(local))
        return {1000000, 5000000};
    if (isStartOfMinute(local))
        return {1000000, 3000000};
    return {0, 0};
}

void startupJitter()
{
    const time_t now = std::time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    const auto [low, high] = startupJitterRange(local);
    if (high == 0)
        return;
    // Seeded from the system's random device: clients that a scheduler starts
    // in the same second must not all draw the same delay.
    boost::random::random_device device;
    boost::random::mt19937 generator(device());
    boost::random::uniform_int_distribution<int64_t> draw(low, high);
    const int64_t micros = draw(generator);
    struct timespec pause{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

namespace {

// What a member of the service's JSON answer says in words: a string with
// more than blanks in it. A number, a boolean, null, an object or an array
// is no sentence for a user, and is left out as a missing member is.
std::string serviceWords(const JsonTree& answer, const char* key)
{
    const auto member = answer.find(key);
    if (member == answer.not_found() || member->second.data().kind() != JsonValue::Text)
        return std::string();
    const std::string& text = member->second.data().str();
    return text.find_first_not_of(" \t\r\n") == std::string::npos ? std::string() : text;
}

} // namespace

void handleRateLimit(ConfigurationSource& source, const std::string& body)
{
    // Said when the service says nothing a user can read: the status does.
    constexpr const char* bare = "Limit reached (status 429)";
    std::optional<JsonTree> answer;
    try {
        answer = readJsonTree(body);
    } catch (const std::exception&) {
    }
    // The service's words are arguments: the logger keeps each printable on
    // its record's line, so they cannot forge further records.
    if (!answer) {
        if (body.find_first_not_of(" \t\r\n") == std::string::npos)
            AVEMO_LOG(LogError, "%s", bare);
        else
            AVEMO_LOG(LogError, "Limit reached:\n\n%s", body.c_str());
    } else {
        const std::string title = serviceWords(*answer, "title");
        const std::string message = serviceWords(*answer, "message");
        if (title.empty() && message.empty())
            AVEMO_LOG(LogError, "%s", bare);
        if (!title.empty())
            AVEMO_LOG(LogError, "%s", title.c_str());
        if (!message.empty())
            AVEMO_LOG(LogError, "%s", message.c_str());
    }
    source.exitProcess(429);
}

void checkConfigurationResponse(ConfigurationSource& source, const boost::shared_ptr<Http::IResponse>& response)
{
    if (!response->isOk()) {
        const Avemo::Error error = response->error();
        AVEMO_LOG(LogError, "Configuration - %s (%s)", error.message().c_str(), Http::errorName(error).c_str());
    }
    // A transfer cut off after its status line (a body over the size limit)
    // still reports 200; it did not retrieve the document all the same.
    const long status = response->statusCode();
    if (status == 200 && response->isOk())
        AVEMO_LOG(LogInfo, "configuration content:\n%s", response->body().c_str());
    else if (status == 429)
        handleRateLimit(source, response->body());
    else
        AVEMO_LOG(LogError, "Configuration - Cannot retrieve configuration document (%d)", static_cast<int>(status));
}

boost::shared_ptr<Http::IResponse> requestConfiguration(ConfigurationSource& source, const std::string& url)
{
    boost::shared_ptr<Http::IRequest> request =
        source.factory ? source.factory->createRequest(source.handler, kRequestTimeoutMillis) : nullptr;
    if (!request || !request->setUrl(url) || !request->setMaxResponseSize(kMaxDocumentBytes))
        Avemo::CLI::fatalError("RequestConstructionError", "HTTP request construction failed", "Configuration");
    return Http::executeAndWait(*request, *source.handler, kRequestTimeoutMillis);
}

std::string fetchConfigurationDocument(ConfigurationSource& source, const std::string& location,
                                       std::string& problem)
{
    problem.clear();
    if (!isUrl(location))
        return readDocumentFile(location, problem);
    if (!source.anyTerminal())
        startupJitter();
    boost::shared_ptr<Http::IResponse> response = requestConfiguration(source, location);
    checkConfigurationResponse(source, response);
    if (!response->isOk())
        problem = "the configuration could not be downloaded: " + response->error().message();
    return response->body();
}

bool fetchConfiguration(ConfigurationSource& source, std::string& location, AppSettings& settings,
                        EngineConfiguration& engine, const std::string& programName)
{
    std::string problem;
    std::string document = fetchConfigurationDocument(source, location, problem);
    try {
        boost::property_tree::ptree tree;
        Avemo::readJsonText(document, tree);
        settings = readAppSettings(tree);
        const ConfigSection root(tree);
        const std::string text = getOrDefault("message.text", root, "");
        const std::string priority = getOrDefault("message.priority", root, "");
        if (priority == "warning") {
            AVEMO_LOG(LogWarning, "%s", text.c_str());
        } else if (priority == "fatal") {
            AVEMO_LOG(LogError, "%s", text.c_str());
            return false;
        }
    } catch (const std::exception& e) {
        if (problem.empty())
            problem = documentProblem(location, document, e);
        AVEMO_LOG(LogError, "Configuration - %s", printableText(problem).c_str());
        AVEMO_LOG(LogError, "ConfigurationError - Could not retrieve or read configuration (Configuration)");
        document.clear();
    }
    std::string engineProblem;
    const bool ok = parseEngineConfig(engine, document, &engineProblem);
    // A document that could not be read has said why already; one that was
    // read says what its engine part lacks, as a syntax error says where.
    if (!ok && !document.empty())
        AVEMO_LOG(LogError, "Configuration - %s cannot be used: %s", documentName(location).c_str(),
                  engineProblem.c_str());
    if (!ok && location != kFallbackFile) {
        AVEMO_LOG(LogInfo, "Retrieving configuration from file: settings.json");
        location = kFallbackFile;
        return fetchConfiguration(source, location, settings, engine, programName);
    }
    settings.productName = programName == "kestrun";
    return ok;
}

} // namespace Avemo::Kestrun
