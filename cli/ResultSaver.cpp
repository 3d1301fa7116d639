/*
 * Sends a finished result to the saving service and reports the answer. save logs the result and
 * then calls saveResult, which builds a JSON or form body according to AppSettings, posts it with
 * postResult and passes the outcome to handleSaveResponse. That function works down a fixed chain
 * of checks (transport, HTTP status, answer parsing, id, URL) and stops with a warning at the
 * first that fails. Only a fully accepted answer reaches the writer. The answer reader is a
 * template, so the same rules apply to a form answer and to a JSON answer.
 */
#include "cli/ResultSaver.h"

#include "cli/ResultSaveBody.h"
#include "cli/http/CurlHttpResponse.h"
#include "cli/http/EventHandler.h"
#include "suite/JsonReader.h"
#include "suite/Logger.h"
#include "suite/PrintableText.h"
#include "suite/http/MediaType.h"

#include <boost/make_shared.hpp>

namespace Avemo::Kestrun {

namespace {

// A form answer holds nothing but texts: a missing or empty value is no id.
bool isIdValue(const boost::property_tree::ptree& node)
{
    // The node must be a leaf: a node with children is not an id even if it has text.
    return node.empty() && !node.data().empty();
}

// A JSON answer says what each value is. Only a string or a number names a
// saved result; null, true and false do not, whatever their text.
bool isIdValue(const JsonTree& node)
{
    const JsonValue& value = node.data();
    return node.empty() && (value.kind() == JsonValue::Text || value.kind() == JsonValue::Number) &&
           !value.str().empty();
}

// The '\0' separator makes the key one literal name, so a dot in it is not read as a path.
template <typename Tree> boost::optional<std::string> idMember(const Tree& tree, const char* key)
{
    const auto child = tree.get_child_optional(typename Tree::path_type(key, '\0'));
    if (!child || !isIdValue(*child))
        return boost::none;
    return child->template get_value<std::string>();
}

// An unset id means no usable id was found, and an empty shareUrl means none was given.
struct SaveAnswer {
    boost::optional<std::string> id;
    std::string shareUrl;
};

template <typename Tree> SaveAnswer readSaveAnswer(const Tree& answer)
{
    SaveAnswer read;
    // The share URL sits inside a save object and passes the same value rules as the id.
    if (const auto save = answer.get_child_optional(typename Tree::path_type("save", '\0')))
        read.shareUrl = idMember(*save, "shareUrl").value_or(std::string());
    // guid is preferred; resultid is read only when guid is missing or unusable.
    read.id = idMember(answer, "guid");
    if (!read.id)
        read.id = idMember(answer, "resultid");
    return read;
}

} // namespace

// Only a reference to settings is kept, so the AppSettings must outlive the saver.
ResultSaver::ResultSaver(const AppSettings& settings, boost::shared_ptr<Http::IFactory> factory,
                         boost::shared_ptr<IEventListener> writer)
    : m_settings(settings), m_factory(std::move(factory)), m_writer(std::move(writer))
{
}

void ResultSaver::save(const TestResult& result)
{
    logFinalResult(result);
    saveResult(result);
}

void ResultSaver::saveResult(const TestResult& result)
{
    // Without a URL or a factory, nothing is built or sent and no warning is logged.
    if (m_settings.saveTestResultUrl.empty() || !m_factory)
        return;
    const DeviceInfo device = describeDevice(result, m_settings.runId, computeResultHash(result));
    std::string body;
    std::string contentType;
    // Building either body can throw. The exception is logged and this save abandoned, so a body
    // that cannot be built never ends the run.
    try {
        // Any format other than "json" uses the legacy form.
        if (m_settings.resultFormat == "json") {
            body = buildJsonSaveBody(device);
            contentType = "application/json";
        } else {
            if (result.supplementalData) {
                AVEMO_LOG(LogWarning, "Provided supplemental data not persisted due to legacy save API used.");
                AVEMO_LOG(LogWarning, "Contact Avemo to move to new JSON API.");
            }
            body = buildLegacySaveForm(device, m_settings.customerName);
            contentType = "application/x-www-form-urlencoded";
        }
    } catch (const std::exception& e) {
        AVEMO_LOG(LogWarning, "Failed to build the result for the ResultSaver API: %s", e.what());
        return;
    }
    // The timeout and the answer size limit are the class constants.
    handleSaveResponse(postResult(*m_factory, body, contentType, m_settings.saveTestResultUrl), m_writer.get());
}

Outcome<boost::shared_ptr<Http::IResponse>> postResult(Http::IFactory& factory, const std::string& body,
                                                       const std::string& contentType, const std::string& url)
{
    auto handler = boost::make_shared<Http::EventHandler>();
    // The same handler goes to the request and to executeAndWait, which waits on it.
    const boost::shared_ptr<Http::IRequest> request = factory.createRequest(handler, ResultSaver::TimeoutMillis);
    // Each setter stops the chain at its first failure, and then nothing is sent; the failure
    // carries code 15.
    if (!request || !request->isValid() || !request->setMethod(Http::MethodPost) ||
        !request->setPostData(body, contentType) || !request->setUrl(url) ||
        !request->setMaxResponseSize(ResultSaver::MaxAnswerBytes))
        return Outcome<boost::shared_ptr<Http::IResponse>>::failure(
            Error(15, "INTERNAL_ERROR: Failed to construct HTTP request to ResultSaver API"));
    return Outcome<boost::shared_ptr<Http::IResponse>>::success(
        Http::executeAndWait(*request, *handler, ResultSaver::TimeoutMillis));
}

void handleSaveResponse(const Outcome<boost::shared_ptr<Http::IResponse>>& outcome, IEventListener* writer)
{
    // A failed outcome logs its error message. A success holding a null response is logged the
    // same way.
    if (!outcome.ok || !outcome.value) {
        AVEMO_LOG(LogWarning, "Failure while contacting ResultSaver API: %s", outcome.error.message().c_str());
        return;
    }
    Http::IResponse& response = *outcome.value;
    if (!response.isOk()) {
        const Error error = response.error();
        AVEMO_LOG(LogWarning, "HTTP failure while contacting ResultSaver API: %s (%s)",
                  Http::errorName(error).c_str(), error.message().c_str());
        return;
    }
    const long status = response.statusCode();
    // 404 gets its own message, so a wrong saving URL reads as such.
    if (status == 404) {
        AVEMO_LOG(LogWarning, "ResultSaver API not found");
        return;
    }
    if (status != 200) {
        AVEMO_LOG(LogWarning, "ResultSaver API did not return the expected 200 OK response: %ld", status);
        return;
    }
    SaveAnswer answer;
    try {
        // A JSON media type is parsed as JSON; any other answer is read as parsed form fields.
        if (Http::isJsonMediaType(response.contentType()))
            answer = readSaveAnswer(readJsonTree(response.body()));
        else
            answer = readSaveAnswer(response.parsedBody());
    } catch (const std::exception& e) {
        AVEMO_LOG(LogWarning, "ResultSaver API returned an answer that cannot be read: %s", e.what());
        return;
    }
    // Without an id nothing reaches the writer, even if a share URL was given.
    if (!answer.id) {
        AVEMO_LOG(LogWarning, "ResultSaver API didn't return a result share id.");
        return;
    }
    // Printed on terminals and inside every output format: a text that could
    // garble either (escape sequences, stray bytes) is not taken.
    if (!isPrintableText(*answer.id)) {
        AVEMO_LOG(LogWarning, "ResultSaver API returned a result share id or URL that is not printable text.");
        return;
    }
    // The share URL is shown as the link to the saved result: one that leads
    // elsewhere than it reads, or to no web page, is dropped, the id kept.
    if (!answer.shareUrl.empty() && !isPlainWebLink(answer.shareUrl)) {
        AVEMO_LOG(LogWarning, "ResultSaver API returned a share URL that is not a plain http or https link; "
                              "the result is kept without it.");
        answer.shareUrl.clear();
    }
    // The writer may be null; the checks and warnings above still run.
    if (writer)
        writer->onResultPersisted(*answer.id, answer.shareUrl);
}

void logFinalResult(const TestResult& result)
{
    // Speeds are kbps through savedKbps, the same values the saved bodies carry; ping prints with
    // no decimals.
    AVEMO_LOG(LogInfo, "final result - serverid: %d ping: %.0f download: %ld upload: %ld", result.config.serverId,
              result.latency.latency, static_cast<long>(savedKbps(result.download.speed)),
              static_cast<long>(savedKbps(result.upload().speed)));
    logLatencySummary(result.packetLoss, result.latency.latency, result.latency.jitter);
    logStageTotals(result.download, "download");
    logStageTotals(result.upload(), "upload");
}

} // namespace Avemo::Kestrun
