#include "cli/http/CurlHttpResponse.h"

namespace Avemo::Http {

CurlHttpResponse::CurlHttpResponse(int transferCode, std::string body, CURL* handle)
    : m_transferCode(transferCode), m_body(std::move(body))
{
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        m_status = status;
    char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
        std::string text(type);
        m_contentType = text.substr(0, text.find(';'));
    }
    // Both times count from the start of the transfer; the first lies just
    // before the request goes out, after any connection set-up.
    curl_off_t requestSent = 0;
    curl_off_t firstByte = 0;
    if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &requestSent) == CURLE_OK &&
        curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) == CURLE_OK && firstByte > 0 &&
        firstByte >= requestSent)
        m_firstByteMicros = static_cast<int64_t>(firstByte - requestSent);
}

CurlHttpResponse::CurlHttpResponse(int transferCode, long status) : m_transferCode(transferCode), m_status(status) {}

Avemo::Error CurlHttpResponse::error()
{
    std::string message = curl_easy_strerror(static_cast<CURLcode>(m_transferCode));
    if (!m_failureDetail.empty())
        message += ": " + m_failureDetail;
    return Avemo::Error(15, m_transferCode, message);
}

std::string errorName(const Avemo::Error& error)
{
    switch (error.subcode()) {
    case 7: return "Network is unreachable";
    case 28: return "TimeoutException";
    case 6: return "HostNotFoundException";
    default: return "UnknownException";
    }
}

} // namespace Avemo::Http
