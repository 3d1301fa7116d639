/*
 * Holds the outcome of one transfer: its code, the status and content type read from the handle,
 * the body, and optional failure text and detail that error() joins into one message.
 */
#include "cli/http/CurlHttpResponse.h"

#include "suite/http/MediaType.h"

namespace Avemo::Http {

CurlHttpResponse::CurlHttpResponse(int transferCode, std::string body, CURL* handle)
    : m_transferCode(transferCode), m_body(std::move(body))
{
    long status = 0;
    // If the handle cannot report a status, m_status keeps its default of -1.
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        m_status = status;
    char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        m_contentType = mediaType(type);
}

CurlHttpResponse::CurlHttpResponse(int transferCode, long status) : m_transferCode(transferCode), m_status(status) {}

Avemo::Error CurlHttpResponse::error()
{
    std::string message =
        m_failureText.empty() ? curl_easy_strerror(static_cast<CURLcode>(m_transferCode)) : m_failureText;
    // For example, "Too many redirects" with detail "x" gives "Too many redirects: x".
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
    // Any other subcode falls here.
    default: return "UnknownException";
    }
}

} // namespace Avemo::Http
