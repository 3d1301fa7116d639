#pragma once
#include "cli/http/AcknowledgedByteCount.h"
#include "cli/http/HttpRequestOptions.h"
#include "cli/http/RoundTripTrace.h"
#include "suite/Threading.h"
#include "suite/http/HttpClient.h"

#include <atomic>
#include <curl/curl.h>

namespace Avemo::Http {

// One request on one libcurl easy handle, prepared completely at
// construction; each execution performs the transfer on a detached thread
// of its own and reports one response to the handler.
class CurlHttpRequest : public IRequest,
                        public Avemo::Runnable,
                        public boost::enable_shared_from_this<CurlHttpRequest> {
public:
    CurlHttpRequest(const HttpRequestOptions& options, boost::shared_ptr<IEventHandler> handler,
                    int64_t timeoutMillis);
    ~CurlHttpRequest() override;
    CurlHttpRequest(const CurlHttpRequest&) = delete;
    CurlHttpRequest& operator=(const CurlHttpRequest&) = delete;

    bool isValid() override { return m_valid; }
    void execute() override;
    bool setUrl(const std::string& url) override;
    bool setMethod(int method) override;
    bool setPostData(const std::string& body, const std::string& contentType) override;
    bool setMaxResponseSize(int bytes) override;
    void keepConnection() override;
    // run() on the calling thread.
    void executeHere() override;
    bool setTimeout(int64_t timeoutMillis) override;
    boost::shared_ptr<IAcknowledgedBytes> countAcknowledged() override;
    void run() override;

    // Requests alive in the process; libcurl's global clean-up waits for none.
    static int liveRequests();

    // Redirects followed for one execution; one more is a failure.
    static constexpr int MaxRedirects = 10;

private:
    static size_t writeCallback(char* data, size_t size, size_t count, void* request);
    static int socketMade(void* count, curl_socket_t fd, curlsocktype purpose);
    static int closeSocket(void* count, curl_socket_t fd);
    bool setRequestOption(CURLoption option, long value, const char* label);
    bool setRequestOption(CURLoption option, const char* value, const char* label);
    bool setRequestOption(CURLoption option, void* value, const char* label);
    bool checkOption(CURLcode rc, const char* label);
    boost::shared_ptr<IResponse> perform();
    // A transfer of a kept request that failed on the connection kept from
    // its last execution, not on one it made.
    bool keptConnectionDied(CURLcode rc);

    bool m_verbose;
    std::string m_interfaceText;
    Avemo::BindSetting m_binding;
    std::string m_caBundlePath;
    bool m_valid = false;
    bool m_caSearched = false;
    bool m_keptConnection = false; // keepConnection() was called
    curl_slist* m_headers = nullptr;
    CURL* m_handle = nullptr;
    std::string m_body;
    int m_maxResponseSize = -1;
    // The last transfer was cut off because its answer was over the limit;
    // written and read on the transfer's own thread.
    bool m_answerTooLarge = false;
    // The library's own account of the last failure (host, port, time,
    // system reason), which its error code's text leaves out.
    char m_failureText[CURL_ERROR_SIZE] = {};
    RoundTripTrace m_trace; // of the transfer running
    // Set by countAcknowledged; libcurl's socket callbacks keep it informed.
    boost::shared_ptr<AcknowledgedByteCount> m_acknowledged;
    bool m_counting = false; // every callback of the count was set
    boost::shared_ptr<IEventHandler> m_handler;
    boost::shared_ptr<IResponse> m_response;
};

} // namespace Avemo::Http
