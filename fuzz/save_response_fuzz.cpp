// Feeds arbitrary answers of the result-saving service to the saver's answer
// handling in-process: the first byte picks the status and the content type,
// the rest is the body. Whatever comes, it must neither crash nor throw; an
// id it reports is a non-empty text, a share URL it reports is a plain web
// link, and the JSON writer's result event that carries the id and share URL
// is still valid JSON.
#include "cli/ResultSaver.h"
#include "cli/output/JSONOutputter.h"
#include "suite/Logger.h"
#include "suite/PrintableText.h"

#include <boost/json/src.hpp>
#include <boost/make_shared.hpp>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// Formats every record, as the console logger would, and drops it.
class FormattingLogger : public Avemo::ILogger {
public:
    void log(int, const char* format, const char*, const char*, int line, ...) override
    {
        va_list args;
        va_start(args, line);
        Avemo::formatMessage(format, args);
        va_end(args);
    }
};

class Answer : public Avemo::Http::IResponse {
public:
    Answer(long status, std::string contentType, std::string body)
        : m_status(status), m_contentType(std::move(contentType)), m_body(std::move(body))
    {
    }
    bool isOk() override { return true; }
    long statusCode() override { return m_status; }
    const std::string& body() override { return m_body; }
    std::string contentType() override { return m_contentType; }
    Avemo::Error error() override { return Avemo::Error(); }

private:
    long m_status;
    std::string m_contentType;
    std::string m_body;
};

bool isValidJson(const std::string& text)
{
    boost::json::error_code ec;
    boost::json::parse(text, ec);
    return !ec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool installed = [] {
        Avemo::setGlobalLogger(boost::make_shared<FormattingLogger>());
        return true;
    }();
    (void)installed;
    if (size == 0)
        return 0;
    static const char* const types[] = {"application/json", "text/plain", "", "application/json",
                                        "Application/JSON", "application/json ; charset=utf-8",
                                        "application/jsonp", "APPLICATION/JSON;x=1"};
    static const long statuses[] = {200, 200, 200, 404, 500, 302, 0, 200};
    const uint8_t pick = data[0];
    auto answer = boost::make_shared<Answer>(statuses[pick & 7], types[(pick >> 3) & 7],
                                             std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    Avemo::Kestrun::OutputSettings settings;
    Avemo::Kestrun::JSONOutputter writer(settings, Avemo::Kestrun::JSONOutputter::Compact);
    std::ostringstream printed;
    writer.setOutputStream(&printed);
    Avemo::Kestrun::handleSaveResponse(
        Outcome<boost::shared_ptr<Avemo::Http::IResponse>>::success(answer), &writer);
    if (!writer.persisted())
        return 0;
    if (writer.resultId().empty())
        std::abort();
    if (!writer.shareUrl().empty() && !Avemo::isPlainWebLink(writer.shareUrl()))
        std::abort();
    writer.onTestComplete(TestResult());
    if (!isValidJson(printed.str()))
        std::abort();
    return 0;
}
