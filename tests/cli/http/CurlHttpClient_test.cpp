#include "cli/http/CurlHttpResponse.h"
#include "cli/http/CurlRequestFactory.h"
#include "cli/http/EventHandler.h"
#include "cli/http/HttpRequestOptions.h"
#include "common/ChildProcess.h"
#include "common/ServerProcess.h"
#include "common/TestCertificates.h"

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace Avemo::Http;

// A real HTTPS service on loopback with a certificate from a test CA.
class CurlHttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const auto& certs = TestSupport::testCertificates();
        ASSERT_FALSE(certs.dir.empty()) << "openssl could not make test certificates";
        s_service = new TestSupport::ChildProcess({"python3", std::string(KESTRUN_TOOLS_DIR) + "/https_service.py",
                                                   "--cert", certs.serverCert, "--key", certs.serverKey});
        std::string line;
        ASSERT_TRUE(s_service->waitForLine("listening on", line, 20000));
        s_port = TestSupport::portFromListeningLine(line);
        s_options = new HttpRequestOptions();
    }
    static void TearDownTestSuite()
    {
        delete s_service;
        s_service = nullptr;
    }

    static std::string url(const std::string& path)
    {
        return "https://localhost:" + std::to_string(s_port) + path;
    }

    // Runs one request to completion; the wait is bounded well past its time-out.
    boost::shared_ptr<IResponse> fetch(const std::string& path, int maxSize = -1, int64_t timeoutMs = 10000,
                                       const std::string& ca = TestSupport::testCertificates().caCert,
                                       const std::string* postBody = nullptr)
    {
        s_options->caBundlePath = ca;
        auto factory = boost::make_shared<CurlRequestFactory>(s_options);
        auto handler = boost::make_shared<EventHandler>();
        auto request = factory->createRequest(handler, timeoutMs);
        EXPECT_TRUE(request->isValid());
        EXPECT_TRUE(request->setUrl(path.rfind("http", 0) == 0 ? path : url(path)));
        if (postBody) {
            EXPECT_TRUE(request->setMethod(MethodPost));
            EXPECT_TRUE(request->setPostData(*postBody, "application/x-www-form-urlencoded"));
        }
        request->setMaxResponseSize(maxSize);
        request->execute();
        auto response = handler->waitForResponse(timeoutMs + 10000);
        EXPECT_TRUE(response) << "no response for " << path;
        return response;
    }

    static inline TestSupport::ChildProcess* s_service = nullptr;
    static inline int s_port = 0;
    static inline HttpRequestOptions* s_options = nullptr; // lives for the program, like the run's options
};

TEST_F(CurlHttpClient, StatusAndBody)
{
    auto ok = fetch("/size/10");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->isOk());
    EXPECT_EQ(ok->statusCode(), 200);
    EXPECT_EQ(ok->body(), std::string(10, 'x'));

    // An HTTP error status is still a completed transfer.
    auto err = fetch("/status/500");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->isOk());
    EXPECT_EQ(err->statusCode(), 500);
    EXPECT_EQ(err->body(), "status body");
}

TEST_F(CurlHttpClient, ResponseSizeLimitIsInclusive)
{
    auto exact = fetch("/size/204800", 204800);
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->isOk());
    EXPECT_EQ(exact->body().size(), 204800u);

    auto over = fetch("/size/204801", 204800);
    ASSERT_TRUE(over);
    EXPECT_FALSE(over->isOk());
    EXPECT_EQ(over->error().code(), 15);
    EXPECT_EQ(over->error().subcode(), CURLE_WRITE_ERROR);
    EXPECT_TRUE(over->body().empty());
}

TEST_F(CurlHttpClient, TransportFailuresAreNamed)
{
    auto slow = fetch("/slow/3000", -1, 300);
    ASSERT_TRUE(slow);
    EXPECT_FALSE(slow->isOk());
    EXPECT_EQ(slow->error().subcode(), 28);
    EXPECT_EQ(errorName(slow->error()), "TimeoutException");

    // A port nobody listens on: bind one, then close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    auto refused = fetch("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->isOk());
    EXPECT_EQ(refused->error().subcode(), CURLE_COULDNT_CONNECT);
    EXPECT_EQ(refused->statusCode(), 0);

    auto unknown = fetch("https://no-such-host.invalid/");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->isOk());
    EXPECT_EQ(unknown->error().subcode(), 6);
    EXPECT_EQ(errorName(unknown->error()), "HostNotFoundException");
}

TEST_F(CurlHttpClient, CertificateMustChainToTheGivenBundle)
{
    auto untrusted = fetch("/size/1", -1, 10000, TestSupport::testCertificates().otherCaCert);
    ASSERT_TRUE(untrusted);
    EXPECT_FALSE(untrusted->isOk());
    EXPECT_EQ(untrusted->error().subcode(), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(CurlHttpClient, PostBodyAndRedirectedPostKeepTheirMethod)
{
    const std::string body = "a=1&b=two";
    for (const std::string path : {"/echo", "/redirect/302", "/redirect/301", "/redirect/307"}) {
        auto r = fetch(path, -1, 10000, TestSupport::testCertificates().caCert, &body);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->isOk()) << path;
        EXPECT_EQ(r->contentType(), "application/json") << "charset parameter is cut off";
        auto doc = boost::json::parse(r->body()).as_object();
        EXPECT_EQ(doc["method"].as_string(), "POST") << path;
        EXPECT_EQ(doc["body"].as_string(), body) << path;
        EXPECT_EQ(doc["content_type"].as_string(), "application/x-www-form-urlencoded") << path;
        EXPECT_EQ(r->parsedBody().get<std::string>("method"), "POST");
    }
}

// Ten redirects are followed, for a GET as for a POST; one more fails the
// request in words that say so, and where the last one led. A loop to
// the same address ends there too: before, it was followed some 1,400
// times, until all the answers' headers together were too large for the
// library, which it named instead.
TEST_F(CurlHttpClient, RedirectsAreFollowedTenTimesAtMost)
{
    const std::string body = "a=1";
    struct Case {
        const char* path;
        bool post;
        const char* lastTo; // empty: the chain ends at /echo
    } cases[] = {
        {"/redirect/302/9", false, ""},
        {"/redirect/307/9", true, ""},
        {"/redirect/302/10", false, "/echo"},
        {"/redirect/308/10", true, "/echo"},
        {"/loop/302", false, "/loop/302"},
        {"/loop/307", true, "/loop/307"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = fetch(c.path, -1, 10000, TestSupport::testCertificates().caCert, c.post ? &body : nullptr);
        ASSERT_TRUE(r);
        if (*c.lastTo == '\0') {
            ASSERT_TRUE(r->isOk()) << r->error().message();
            EXPECT_EQ(r->parsedBody().get<std::string>("method"), c.post ? "POST" : "GET");
            continue;
        }
        ASSERT_FALSE(r->isOk());
        EXPECT_EQ(r->error().subcode(), CURLE_TOO_MANY_REDIRECTS);
        EXPECT_EQ(r->error().message(),
                  "Too many redirects: the server redirected the request more than 10 times, the last time to " +
                      url(c.lastTo));
    }
}

TEST_F(CurlHttpClient, OneHandlerServesRequestsInTurnAndRepeatedExecution)
{
    s_options->caBundlePath = TestSupport::testCertificates().caCert;
    auto factory = boost::make_shared<CurlRequestFactory>(s_options);
    auto handler = boost::make_shared<EventHandler>();
    auto session = factory->createSession(handler, 10000);
    auto request = session->createRequest();
    ASSERT_TRUE(request->setUrl(url("/size/3")));
    EXPECT_FALSE(request->setMethod(2));
    for (int i = 0; i < 3; ++i) {
        request->execute();
        auto r = handler->waitForResponse(20000);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body(), "xxx") << "each execution carries only its own body";
    }
}

// Every transfer has a connection of its own (the configuration download
// and result saving, which may end the process at once), unless the request
// keeps its connection for its next executions (the legacy HTTP test). The
// time to the first byte is the request's own, without the set-up: here at
// least the server's 30 ms delay, and no more than the whole wait.
TEST(CurlHttpConnections, FreshPerTransferUnlessKept)
{
    static HttpRequestOptions* options = new HttpRequestOptions(); // lives for the program
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        TestServerSupport::ServerProcess server({"--http-port", "any", "--http-delay-ms", "30"});
        ASSERT_GT(server.httpPort(), 0);
        auto factory = boost::make_shared<CurlRequestFactory>(options);
        auto handler = boost::make_shared<EventHandler>();
        auto request = factory->createRequest(handler, 10000);
        ASSERT_TRUE(request->setUrl("http://127.0.0.1:" + std::to_string(server.httpPort()) + "/k/latency.txt"));
        if (keep)
            request->keepConnection();
        for (int i = 0; i < 3; ++i) {
            const auto before = std::chrono::steady_clock::now();
            request->execute();
            auto r = handler->waitForResponse(20000);
            const auto waited = std::chrono::steady_clock::now() - before;
            ASSERT_TRUE(r && r->isOk());
            EXPECT_EQ(r->body(), "test=test\n");
            EXPECT_GE(r->firstByteMicros(), 30000);
            EXPECT_LE(r->firstByteMicros(), std::chrono::duration_cast<std::chrono::microseconds>(waited).count());
        }
        request.reset(); // closes a kept connection
        EXPECT_EQ(server.stop(), 0);
        std::vector<boost::json::object> connections;
        for (auto& record : server.records("connection", 0, 0))
            if (record.at("kind") == "http")
                connections.push_back(record);
        EXPECT_EQ(connections.size(), keep ? 1u : 3u);
    }
}

// A peer on loopback that answers one request with the given bytes and
// closes: an answer whose connection ends before the header's empty line
// is no answer, whatever status line came; a whole header with a cut-short
// body (no length given) still is one.
TEST(CurlHttpAnswers, AConnectionThatEndsInsideTheHeaderIsNoAnswer)
{
    struct Case {
        const char* name;
        std::string answer;
        int transferCode; // CURLE_OK: an answer
    };
    const Case cases[] = {
        // The library itself finds no answer before a whole status line.
        {"inside the status line", "HTTP/1.1 20", CURLE_GOT_NOTHING},
        {"after the status line", "HTTP/1.1 200 OK\r\n", CURLE_PARTIAL_FILE},
        {"inside a header line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Kestrun: a",
         CURLE_PARTIAL_FILE},
        {"before the empty line", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", CURLE_PARTIAL_FILE},
        {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", CURLE_PARTIAL_FILE},
        {"whole header, body to the end", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody", CURLE_OK},
        // The library hands over a chunked body's trailer lines as header
        // lines, without the empty line after them: a whole answer still.
        {"chunked body with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Kestrun-Sum\r\n\r\n"
         "4\r\nbody\r\n0\r\nX-Kestrun-Sum: 1\r\n\r\n",
         CURLE_OK},
    };
    static HttpRequestOptions* options = new HttpRequestOptions(); // lives for the program
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
        std::thread peer([listener, answer = c.answer] {
            pollfd waiting{listener, POLLIN, 0};
            if (poll(&waiting, 1, 25000) != 1)
                return;
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, size_t(n));
            }
            (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(fd);
        });
        auto factory = boost::make_shared<CurlRequestFactory>(options);
        auto handler = boost::make_shared<EventHandler>();
        auto request = factory->createRequest(handler, 10000);
        const bool urlSet =
            request->setUrl("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/kestrun/config");
        if (urlSet)
            request->execute();
        auto response = urlSet ? handler->waitForResponse(20000) : nullptr;
        peer.join();
        close(listener);
        ASSERT_TRUE(urlSet);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->isOk(), c.transferCode == CURLE_OK);
        if (c.transferCode == CURLE_OK) {
            EXPECT_EQ(response->statusCode(), 200);
            EXPECT_EQ(response->body(), "body");
        } else {
            EXPECT_EQ(response->error().subcode(), c.transferCode) << response->error().message();
            EXPECT_TRUE(response->body().empty());
        }
        if (c.transferCode == CURLE_PARTIAL_FILE) {
            EXPECT_NE(response->error().message().find("the connection ended inside the answer's header"),
                      std::string::npos)
                << response->error().message();
        }
    }
}

TEST(CurlBindString, InterfaceTextPerMode)
{
    HttpRequestOptions owned;
    HttpRequestOptions* options = &owned;
    curlBindString(*options, {Avemo::BindSetting::InterfaceName, "eth0"});
    EXPECT_EQ(options->interfaceText, "if!eth0");
    curlBindString(*options, {Avemo::BindSetting::Address, "10.0.0.2"});
    EXPECT_EQ(options->interfaceText, "host!10.0.0.2");
    curlBindString(*options, {});
    EXPECT_EQ(options->interfaceText, "");
}

} // namespace
