#include "cli/http/CurlHttpResponse.h"

#include "suite/http/MediaType.h"

#include <algorithm>

namespace Avemo::Http {

CurlHttpResponse::CurlHttpResponse(int transferCode, std::string body, CURL* handle)
    : m_transferCode(transferCode), m_body(std::move(body))
{
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
        m_status = status;
    char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        m_contentType = mediaType(type);
    // All times count from the start of the transfer. The request's own
    // round trip begins where the connection is ready (its TCP and any TLS
    // set-up done; on a kept connection at once) and ends with the answer's
    // first byte. The library notes its "pre-transfer" time only after it
    // has sent the request, so a thread that stalls in between would make
    // the round trip look shorter than the peer's own wait.
    curl_off_t connected = 0;
    curl_off_t secured = 0;
    curl_off_t firstByte = 0;
    if (curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
        curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured) == CURLE_OK &&
        curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) == CURLE_OK && firstByte > 0) {
        const curl_off_t ready = std::max(connected, secured);
        if (firstByte >= ready)
            m_firstByteMicros = static_cast<int64_t>(firstByte - ready);
    }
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
