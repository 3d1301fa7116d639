#include "cli/http/CurlHttpRequest.h"

#include "cli/Version.h"
#include "cli/http/CurlHttpResponse.h"
#include "cli/http/HttpRequestOptions.h"
#include "suite/Logger.h"
#include "suite/StartThread.h"
#include "suite/posix/SourceBinding.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>

namespace Avemo::Http {

namespace {
std::atomic<int> g_liveRequests{0};

int ignoreTrace(CURL*, curl_infotype, char*, size_t, void*) { return 0; }

const char* failureName(CURLcode rc)
{
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "HostNotFoundException";
    case CURLE_COULDNT_CONNECT: return "Network is Unreachable";
    case CURLE_OPERATION_TIMEDOUT: return "TimeoutException";
    case CURLE_SSL_CACERT_BADFILE: return "could not load CACERT file";
    default: return "UnknownException";
    }
}
} // namespace

int CurlHttpRequest::liveRequests() { return g_liveRequests.load(); }

CurlHttpRequest::CurlHttpRequest(const HttpRequestOptions& options, boost::shared_ptr<IEventHandler> handler,
                                 int64_t timeoutMillis)
    : m_verbose(options.verbose), m_interfaceText(options.interfaceText), m_binding(options.binding),
      m_caBundlePath(options.caBundlePath),
      m_handler(std::move(handler))
{
    ++g_liveRequests;
    m_handle = curl_easy_init();
    if (!m_handle) {
        AVEMO_LOG(LogWarning, "Failed to initialize request object");
        return;
    }
    m_headers = curl_slist_append(nullptr, "Accept: application/json");
    if (!m_headers) {
        AVEMO_LOG(LogWarning, "Failed to initialize HTTP header list");
        return;
    }
    // Never destroyed: a request may still be prepared on another thread
    // while one that met a fatal error runs the exit handlers.
    static const std::string& userAgent =
        *new std::string((boost::format("%s%s%s") % "avemo-cli/" % Avemo::Kestrun::fullVersion() %
                          (std::string(" (") + Avemo::Kestrun::kUserAgentPlatform + ")"))
                             .str());
    m_valid = setRequestOption(CURLOPT_NOSIGNAL, 1L, "Disable signals") &&
              setRequestOption(CURLOPT_HTTPHEADER, static_cast<void*>(m_headers), "HTTP headers") &&
              setRequestOption(CURLOPT_FOLLOWLOCATION, 1L, "Enable redirect follow") &&
              setRequestOption(CURLOPT_USERAGENT, userAgent.c_str(), "User-Agent header") &&
              checkOption(curl_easy_setopt(m_handle, CURLOPT_WRITEFUNCTION, &CurlHttpRequest::writeCallback),
                          "Write callback") &&
              setRequestOption(CURLOPT_WRITEDATA, static_cast<void*>(this), "Callback data") &&
              setRequestOption(CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMillis), "Timeout") &&
              setRequestOption(CURLOPT_TCP_KEEPALIVE, 1L, "TCP keep-alive") &&
              setRequestOption(CURLOPT_ERRORBUFFER, static_cast<void*>(m_failureText), "Error text") &&
              checkOption(m_trace.attach(m_handle), "Round-trip trace");
    // A redirected POST stays a POST with its body. A server that sends a
    // request round in a loop is no server to measure: a few redirects are
    // followed, never an endless chain of them.
    if (m_valid) {
        setRequestOption(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL), "Keep POST on redirect");
        m_valid = setRequestOption(CURLOPT_MAXREDIRS, static_cast<long>(MaxRedirects), "Redirect limit");
    }
    if (!m_interfaceText.empty())
        setRequestOption(CURLOPT_INTERFACE, m_interfaceText.c_str(), "Bind to interface");
    if (m_valid && m_verbose)
        m_valid = setRequestOption(CURLOPT_VERBOSE, 1L, "Verbose output") &&
                  checkOption(curl_easy_setopt(m_handle, CURLOPT_DEBUGFUNCTION, &ignoreTrace), "Trace function");
    if (m_valid) {
        setRequestOption(CURLOPT_SSL_VERIFYPEER, 1L, "Verify peer");
        setRequestOption(CURLOPT_SSL_VERIFYHOST, 2L, "Verify host");
    }
    if (m_valid && !m_caBundlePath.empty()) {
        m_caSearched = true;
        m_valid = setRequestOption(CURLOPT_CAINFO, m_caBundlePath.c_str(), "Certificate path");
    }
    // The caller may end the process as soon as it has the response, and the
    // process's exit tears down the TLS library. So unless the caller asks to
    // keep it (keepConnection), no connection and no TLS session outlives a
    // transfer: both are closed inside it, on the request thread, and the
    // handle keeps nothing of the TLS library between runs.
    if (m_valid)
        m_valid = setRequestOption(CURLOPT_FORBID_REUSE, 1L, "Close connection after transfer") &&
                  setRequestOption(CURLOPT_SSL_SESSIONID_CACHE, 0L, "No TLS session cache");
}

CurlHttpRequest::~CurlHttpRequest()
{
    if (m_handle)
        curl_easy_cleanup(m_handle);
    if (m_headers)
        curl_slist_free_all(m_headers);
    --g_liveRequests;
}

bool CurlHttpRequest::checkOption(CURLcode rc, const char* label)
{
    if (rc == CURLE_OK)
        return true;
    AVEMO_LOG(LogWarning, "Failed to set request option '%s': %s", label, curl_easy_strerror(rc));
    return false;
}

bool CurlHttpRequest::setRequestOption(CURLoption option, long value, const char* label)
{
    if (!m_handle)
        return false;
    return checkOption(curl_easy_setopt(m_handle, option, value), label);
}

bool CurlHttpRequest::setRequestOption(CURLoption option, const char* value, const char* label)
{
    if (!m_handle)
        return false;
    return checkOption(curl_easy_setopt(m_handle, option, value), label);
}

bool CurlHttpRequest::setRequestOption(CURLoption option, void* value, const char* label)
{
    if (!m_handle)
        return false;
    return checkOption(curl_easy_setopt(m_handle, option, value), label);
}

bool CurlHttpRequest::setUrl(const std::string& url) { return setRequestOption(CURLOPT_URL, url.c_str(), "Request URL"); }

bool CurlHttpRequest::setMethod(int method)
{
    if (method == MethodGet)
        return setRequestOption(CURLOPT_HTTPGET, 1L, "Request method");
    if (method == MethodPost)
        return setRequestOption(CURLOPT_POST, 1L, "Request method");
    AVEMO_LOG(LogWarning, "Invalid method provided for HTTP request");
    return false;
}

bool CurlHttpRequest::setPostData(const std::string& body, const std::string& contentType)
{
    if (!contentType.empty()) {
        // The list was handed to the library at construction; appending to
        // it keeps that pointer valid, so the header takes effect.
        curl_slist* grown = curl_slist_append(m_headers, ("Content-Type: " + contentType).c_str());
        if (grown)
            m_headers = grown;
    }
    return setRequestOption(CURLOPT_COPYPOSTFIELDS, body.c_str(), "POST payload");
}

bool CurlHttpRequest::setMaxResponseSize(int bytes)
{
    m_maxResponseSize = bytes;
    return true;
}

void CurlHttpRequest::keepConnection()
{
    // The connection now stays in the handle between executions; the caller
    // closes it by dropping the request, on a thread of its own choosing.
    m_keptConnection = setRequestOption(CURLOPT_FORBID_REUSE, 0L, "Keep connection after transfer");
}

void CurlHttpRequest::executeHere() { run(); }

bool CurlHttpRequest::setTimeout(int64_t timeoutMillis)
{
    return setRequestOption(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(timeoutMillis, 1)), "Timeout");
}

int CurlHttpRequest::socketMade(void* count, curl_socket_t fd, curlsocktype)
{
    static_cast<AcknowledgedByteCount*>(count)->opened(fd);
    return CURL_SOCKOPT_OK;
}

int CurlHttpRequest::closeSocket(void* count, curl_socket_t fd)
{
    return static_cast<AcknowledgedByteCount*>(count)->close(fd);
}

boost::shared_ptr<IAcknowledgedBytes> CurlHttpRequest::countAcknowledged()
{
    if (m_acknowledged)
        return m_counting ? m_acknowledged : nullptr;
    // Held from here on, whatever is set below: libcurl may call back with
    // it (also from curl_easy_cleanup, which the destructor calls while
    // the request still holds it).
    m_acknowledged = boost::make_shared<AcknowledgedByteCount>();
    AcknowledgedByteCount* const count = m_acknowledged.get();
    // Each callback's data before the callback itself.
    const bool set =
        m_handle && setRequestOption(CURLOPT_SOCKOPTDATA, static_cast<void*>(count), "Socket callback data") &&
        checkOption(curl_easy_setopt(m_handle, CURLOPT_SOCKOPTFUNCTION, &CurlHttpRequest::socketMade),
                    "Socket callback") &&
        setRequestOption(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(count), "Close callback data") &&
        checkOption(curl_easy_setopt(m_handle, CURLOPT_CLOSESOCKETFUNCTION, &CurlHttpRequest::closeSocket),
                    "Close callback");
    m_counting = set;
    return m_counting ? m_acknowledged : nullptr;
}

bool CurlHttpRequest::keptConnectionDied(CURLcode rc)
{
    if (!m_keptConnection || (rc != CURLE_SEND_ERROR && rc != CURLE_RECV_ERROR && rc != CURLE_GOT_NOTHING))
        return false;
    // No connection made by this transfer: it failed on the one kept from
    // before, which the peer may close whenever it likes.
    long connects = -1;
    return curl_easy_getinfo(m_handle, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

size_t CurlHttpRequest::writeCallback(char* data, size_t size, size_t count, void* request)
{
    auto* self = static_cast<CurlHttpRequest*>(request);
    const size_t n = size * count;
    if (self->m_maxResponseSize >= 0 && self->m_body.size() + n > static_cast<size_t>(self->m_maxResponseSize)) {
        AVEMO_LOG(LogWarning, "Received larger HTTP response than expected -- aborting download.");
        self->m_answerTooLarge = true;
        return 0;
    }
    self->m_body.append(data, n);
    return n;
}

void CurlHttpRequest::execute()
{
    Avemo::Posix::ThreadFactory threads;
    boost::shared_ptr<CurlHttpRequest> self = shared_from_this();
    if (!Avemo::startThread(threads, boost::static_pointer_cast<Avemo::Runnable>(self))) {
        // Nobody would ever answer the caller: report a failed transfer now.
        m_response = boost::make_shared<CurlHttpResponse>(CURLE_FAILED_INIT, 0L);
        if (m_handler)
            m_handler->onComplete(requestId(), m_response);
    }
}

namespace {

// What the library says of a failure beyond its code's text: which host and
// port, after how long, and the system's reason; empty when nothing more.
std::string failureAccount(const char* text, CURLcode rc, CURL* handle)
{
    const std::string codeText = curl_easy_strerror(rc);
    std::string account = text;
    if (account == codeText)
        account.clear();
    else if (account.size() > codeText.size() + 2 &&
             account.compare(account.size() - codeText.size() - 2, std::string::npos, ": " + codeText) == 0)
        account.resize(account.size() - codeText.size() - 2);
    long osErrno = 0;
    if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
        const std::string reason = std::strerror(static_cast<int>(osErrno));
        if (account.find(reason) == std::string::npos)
            account += (account.empty() ? "" : ": ") + reason;
    }
    return account;
}

// A failed transfer that had followed redirects ended at another address
// than the one asked for: say so, and where.
std::string redirectAccount(CURL* handle)
{
    long redirects = 0;
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || redirects <= 0 ||
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return "";
    return "after " + std::to_string(redirects) + (redirects == 1 ? " redirect" : " redirects") + ", to " + url;
}

} // namespace

boost::shared_ptr<IResponse> CurlHttpRequest::perform()
{
    bool fresh = false;
    for (;;) {
        m_body.clear();
        m_answerTooLarge = false;
        m_failureText[0] = '\0';
        // The library would wait on a CA bundle that is a FIFO until the
        // transfer's time-out, and says nothing of the path.
        const std::string caProblem = caBundleProblem(m_caBundlePath);
        m_trace.reset();
        CURLcode rc = !m_handle              ? CURLE_FAILED_INIT
                      : !caProblem.empty()   ? CURLE_SSL_CACERT_BADFILE
                                             : curl_easy_perform(m_handle);
        if (fresh)
            setRequestOption(CURLOPT_FRESH_CONNECT, 0L, "Reuse connections again");
        // The library tries a kept connection that died again over a new
        // one, but only so many times in the life of a handle, and a kept
        // request lives for a whole stage. A peer that closes its idle
        // connections costs a new connection, never the request.
        if (!fresh && keptConnectionDied(rc)) {
            AVEMO_LOG(LogInfo, "The peer closed the kept connection; the request goes over a new one.");
            fresh = setRequestOption(CURLOPT_FRESH_CONNECT, 1L, "New connection");
            if (fresh)
                continue;
        }
        // The library takes a connection that ends inside the answer's
        // header for a whole answer: it is none.
        const bool headerCut = rc == CURLE_OK && m_trace.headerUnfinished();
        if (headerCut)
            rc = CURLE_PARTIAL_FILE;
        char* effective = nullptr;
        std::string effectiveUrl;
        if (!m_handle || curl_easy_getinfo(m_handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK)
            AVEMO_LOG(LogWarning, "Failed to retrieve effective URL for HTTP request");
        else if (effective)
            effectiveUrl = effective;

        if (rc == CURLE_OK) {
            auto response = boost::make_shared<CurlHttpResponse>(0, std::move(m_body), m_handle);
            m_body.clear();
            response->setFirstByteMicros(m_trace.roundTripMicros());
            AVEMO_LOG(LogInfo, "HTTP request (effective url: %s) completed with response code %ld",
                      effectiveUrl.c_str(), response->statusCode());
            return response;
        }
        if (rc == CURLE_SSL_CACERT_BADFILE && !m_caSearched) {
            m_caSearched = true;
            const std::string found = findCaBundle();
            if (!found.empty()) {
                m_caBundlePath = found;
                m_valid = setRequestOption(CURLOPT_CAINFO, m_caBundlePath.c_str(), "Certificate path");
            }
            continue;
        }
        AVEMO_LOG(LogWarning, "Failure during HTTP request (effective url: %s)", effectiveUrl.c_str());
        AVEMO_LOG(LogWarning, "%s", failureName(rc));
        AVEMO_LOG(LogWarning, "%s", curl_easy_strerror(rc));
        if (!m_handle)
            return boost::make_shared<CurlHttpResponse>(rc, 0L);
        auto response = boost::make_shared<CurlHttpResponse>(rc, std::string(), m_handle);
        // The library does not say which interface or address it could not
        // bind, nor why: the client's own sockets can.
        if (rc == CURLE_INTERFACE_FAILED)
            response->setFailureDetail(Avemo::Posix::sourceBindingProblem(m_binding));
        else if (headerCut)
            response->setFailureDetail("the connection ended inside the answer's header");
        // The library runs out of its room for one header line, and says
        // no more than "Out of memory"; a header of too many lines it calls
        // a failure to receive.
        else if (rc == CURLE_OUT_OF_MEMORY && m_trace.headerUnfinished()) {
            response->setFailureText("The answer's header is too long");
            response->setFailureDetail("a line of it did not end within " + std::to_string(CURL_MAX_HTTP_HEADER) +
                                       " bytes");
        } else if (rc == CURLE_RECV_ERROR && m_trace.headerUnfinished() &&
                   m_trace.headerBytes() > CURL_MAX_HTTP_HEADER) {
            response->setFailureText("The answer's header is too long");
            response->setFailureDetail(failureAccount(m_failureText, rc, m_handle));
        }
        else if (rc == CURLE_TOO_MANY_REDIRECTS) {
            char* next = nullptr;
            const bool known = curl_easy_getinfo(m_handle, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next;
            response->setFailureText("Too many redirects");
            response->setFailureDetail("the server redirected the request more than " +
                                       std::to_string(MaxRedirects) + " times" +
                                       (known ? std::string(", the last time to ") + next : std::string()));
        }
        // The library only says that the data could not be taken.
        else if (rc == CURLE_WRITE_ERROR && m_answerTooLarge)
            response->setFailureDetail("the answer is larger than the limit of " +
                                       std::to_string(m_maxResponseSize) + " bytes");
        else if (!caProblem.empty())
            response->setFailureDetail(caProblem);
        else {
            std::string detail = failureAccount(m_failureText, rc, m_handle);
            const std::string redirected = redirectAccount(m_handle);
            if (!redirected.empty())
                detail += detail.empty() ? redirected : " (" + redirected + ")";
            response->setFailureDetail(detail);
        }
        return response;
    }
}

void CurlHttpRequest::run()
{
    m_response = perform();
    // What the TLS library keeps for this thread goes before the caller hears
    // of the response, not at thread exit, which may race the process's exit.
    OPENSSL_thread_stop();
    if (m_handler)
        m_handler->onComplete(requestId(), m_response);
}

} // namespace Avemo::Http
