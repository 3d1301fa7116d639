#include "cli/ResultSaver.h"

#include "cli/ResultSaveBody.h"
#include "cli/http/CurlHttpResponse.h"
#include "cli/http/EventHandler.h"
#include "suite/Logger.h"

#include <boost/make_shared.hpp>

#include <cstdint>

namespace Avemo::Kestrun {

namespace {

// Well-formed UTF-8 without control characters: the id and the share URL
// are printed on terminals and inside every output format, so a text that
// could garble either (escape sequences, stray bytes) is not taken.
bool isPrintableText(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p++;
        uint32_t cp = lead;
        int more = 0;
        unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            cp = lead & 0x0F;
            low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            cp = lead & 0x07;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        } else if (lead >= 0x80) {
            return false;
        }
        for (int i = 0; i < more; ++i, ++p) {
            if (p == end || *p < (i == 0 ? low : 0x80) || *p > (i == 0 ? high : 0xBF))
                return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            return false;
    }
    return true;
}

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
