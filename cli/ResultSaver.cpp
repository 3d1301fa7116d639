#include "cli/ResultSaver.h"

#include "cli/ResultSaveBody.h"
#include "cli/http/CurlHttpResponse.h"
#include "cli/http/EventHandler.h"
#include "suite/Logger.h"
#include "suite/PrintableText.h"

#include <boost/make_shared.hpp>

namespace Avemo::Kestrun {

namespace {

// An id that is missing, empty or not a text is no id.
boost::optional<std::string> textMember(const boost::property_tree::ptree& tree, const char* key)
{
    const auto child = tree.get_child_optional(boost::property_tree::ptree::path_type(key, '\0'));
    if (!child || !child->empty() || child->data().empty())
        return boost::none;
    return child->data();
}

} // namespace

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
    if (m_settings.saveTestResultUrl.empty() || !m_factory)
        return;
    const DeviceInfo device = describeDevice(result, m_settings.runId, computeResultHash(result));
    std::string body;
    std::string contentType;
    try {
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
    handleSaveResponse(postResult(*m_factory, body, contentType, m_settings.saveTestResultUrl), m_writer.get());
}

Outcome<boost::shared_ptr<Http::IResponse>> postResult(Http::IFactory& factory, const std::string& body,
                                                       const std::string& contentType, const std::string& url)
{
    auto handler = boost::make_shared<Http::EventHandler>();
    const boost::shared_ptr<Http::IRequest> request = factory.createRequest(handler, ResultSaver::TimeoutMillis);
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
    if (status == 404) {
        AVEMO_LOG(LogWarning, "ResultSaver API not found");
        return;
    }
    if (status != 200) {
        AVEMO_LOG(LogWarning, "ResultSaver API did not return the expected 200 OK response: %ld", status);
        return;
    }
    boost::property_tree::ptree answer;
    try {
        answer = response.parsedBody();
    } catch (const std::exception& e) {
        AVEMO_LOG(LogWarning, "ResultSaver API returned an answer that cannot be read: %s", e.what());
        return;
    }
    std::string shareUrl;
    if (const auto save = answer.get_child_optional(boost::property_tree::ptree::path_type("save", '\0')))
        shareUrl = textMember(*save, "shareUrl").value_or(std::string());
    boost::optional<std::string> id = textMember(answer, "guid");
    if (!id)
        id = textMember(answer, "resultid");
    if (!id) {
        AVEMO_LOG(LogWarning, "ResultSaver API didn't return a result share id.");
        return;
    }
    // Printed on terminals and inside every output format: a text that could
    // garble either (escape sequences, stray bytes) is not taken.
    if (!isPrintableText(*id) || !isPrintableText(shareUrl)) {
        AVEMO_LOG(LogWarning, "ResultSaver API returned a result share id or URL that is not printable text.");
        return;
    }
    if (writer)
        writer->onResultPersisted(*id, shareUrl);
}

void logFinalResult(const TestResult& result)
{
    AVEMO_LOG(LogInfo, "final result - serverid: %d ping: %.0f download: %ld upload: %ld", result.config.serverId,
              result.latency.latency, static_cast<long>(savedKbps(result.download.speed)),
              static_cast<long>(savedKbps(result.upload().speed)));
    logLatencySummary(result.packetLoss, result.latency.latency, result.latency.jitter);
    logStageTotals(result.download, "download");
    logStageTotals(result.upload(), "upload");
}

} // namespace Avemo::Kestrun
