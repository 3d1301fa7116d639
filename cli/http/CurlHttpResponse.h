#pragma once
#include "suite/http/HttpClient.h"

#include <curl/curl.h>

namespace Avemo::Http {

class CurlHttpResponse : public IResponse {
public:
    // Reads the status and content type from the handle after a transfer.
    CurlHttpResponse(int transferCode, std::string body, CURL* handle);
    // A response for a request that never reached the library.
    CurlHttpResponse(int transferCode, long status);

    bool isOk() override { return m_transferCode == 0; }
    long statusCode() override { return m_status; }
    const std::string& body() override { return m_body; }
    std::string contentType() override { return m_contentType; }
    // The library's text for the failure (or the one set in its place),
    // then ": " and the detail, when not empty.
    Avemo::Error error() override;
    int64_t firstByteMicros() override { return m_firstByteMicros; }
    void setFirstByteMicros(int64_t micros) { m_firstByteMicros = micros; }
    void setFailureText(std::string text) { m_failureText = std::move(text); }
    void setFailureDetail(std::string detail) { m_failureDetail = std::move(detail); }

private:
    int m_transferCode;
    long m_status = -1;
    std::string m_body;
    std::string m_contentType;
    int64_t m_firstByteMicros = -1;
    std::string m_failureText;
    std::string m_failureDetail;
};

// The name callers put in their failure messages for a failed response.
std::string errorName(const Avemo::Error& error);

} // namespace Avemo::Http
