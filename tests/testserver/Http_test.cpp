// The legacy HTTP resources: latency text, sized download with keep-alive,
// and the upload POST answered with the byte count.
#include "common/ServerProcess.h"
#include "common/Tries.h"
#include "testserver/ProtocolClient.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace TestServerSupport;

namespace {

struct Response {
    std::string head;
    std::string body;
};

// Reads one response. Header lines come until the blank one, which arrives as "\r" because
// readLine drops only the line feed; then exactly Content-Length body bytes follow. Each head line
// keeps its "\r" and gets a "\n" added back. A response without Content-Length, or a connection
// that ends first, gives nullopt.
std::optional<Response> readResponse(LineClient& client)
{
    Response response;
    int64_t length = -1;
    while (auto line = client.readLine()) {
        if (*line == "\r") {
            if (length < 0) return std::nullopt;
            response.body = client.readBytes(size_t(length), 5000);
            return response;
        }
        response.head += *line + "\n";
        // The prefix is 16 characters, and stoll stops at the trailing "\r". The match is
        // case-sensitive.
        if (line->rfind("Content-Length: ", 0) == 0) length = std::stoll(line->substr(16));
    }
    return std::nullopt;
}

TEST(TestServerHttp, ServesLatencyDownloadAndUploadOnOneConnection)
{
    ServerProcess server({"--http-port", "any"});
    ASSERT_GT(server.httpPort(), 0);
    LineClient client(server.httpPort());
    // Every request in this test goes on this one connection, so each later answer also shows that
    // the one before left it usable.
    client.sendRaw("GET /kestrun/latency.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto latency = readResponse(client);
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->head.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_FALSE(latency->body.empty());

    client.sendRaw("GET /kestrun/random4000x4000.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto image = readResponse(client);
    ASSERT_TRUE(image);
    EXPECT_NE(image->head.find("Content-Length: 32000000"), std::string::npos);
    EXPECT_NE(image->head.find("Connection: keep-alive"), std::string::npos);
    EXPECT_EQ(image->body.size(), 32000000u);

    // A body sent in chunks after "100-continue", with LF bytes inside.
    client.sendRaw("POST /kestrun/upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n");
    // The interim answer comes before any body is sent; its lines keep the "\r" that readLine
    // leaves.
    EXPECT_EQ(client.readLine(), "HTTP/1.1 100 Continue\r");
    EXPECT_EQ(client.readLine(), "\r");
    // Two chunks: 5 bytes that are all line feeds, then 0x10 = 16 bytes. The server must count 5 +
    // 16 = 21 body bytes and not treat those LFs as line ends.
    client.sendRaw("5\r\n\n\n\n\n\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
    auto chunked = readResponse(client);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, "size=21");

    const std::string body(200882, 'A');
    client.sendRaw("POST /kestrun/upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200882\r\n\r\n" + body);
    auto upload = readResponse(client);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->body, "size=200882");

    client.sendRaw("GET /nothing.here HTTP/1.1\r\n\r\n");
    auto missing = readResponse(client);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->head.rfind("HTTP/1.1 404", 0), 0u);

    // A request line the server can't parse gets 400, and the server then closes the connection.
    client.sendRaw("garbage\r\n\r\n");
    auto bad = readResponse(client);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->head.rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_TRUE(client.waitClosed(2000));
}

// --http-delay-ms holds back the latency answer only.
TEST(TestServerHttp, DelayKnobHoldsBackTheLatencyAnswer)
{
    ServerProcess server({"--http-port", "any", "--http-delay-ms", "150"});
    LineClient client(server.httpPort());
    // Times one request, from the send to the last byte of its body.
    const auto timed = [&client](const std::string& path) {
        const auto start = std::chrono::steady_clock::now();
        client.sendRaw("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto response = readResponse(client);
        EXPECT_TRUE(response);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    EXPECT_GE(timed("/kestrun/latency.txt"), 150);
    // The lambda returns an empty string when the resource took under 150 ms, and the time taken
    // otherwise; the expectation below needs the result to be empty.
    const std::string missed = TestSupport::missedOnEveryTry(3, [&timed] {
        const int64_t took = timed("/kestrun/random10x10.jpg");
        return took < 150 ? std::string() : std::to_string(took) + " ms";
    });
    EXPECT_EQ(missed, "") << "another resource is answered at once";
}

// --http-status answers a resource with the status, a short body and its
// length, and the connection stays usable; an upload's body is read first.
TEST(TestServerHttp, StatusKnobAnswersTheResourceWithTheStatus)
{
    ServerProcess server(
        {"--http-port", "any", "--http-status", "latency=404", "--http-status", "download=503", "--http-status",
         "upload=500"});
    LineClient client(server.httpPort());
    const struct {
        std::string request;
        std::string statusLine;
        std::string body;
    } cases[] = {
        {"GET /kestrun/latency.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "status 404\n"},
        {"GET /kestrun/random4000x4000.jpg HTTP/1.1\r\n\r\n", "HTTP/1.1 503 Service Unavailable", "status 503\n"},
        {"POST /kestrun/upload HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 500 Internal Server Error",
         "status 500\n"},
    };
    for (const auto& c : cases) {
        client.sendRaw(c.request);
        const auto response = readResponse(client);
        ASSERT_TRUE(response) << c.statusLine;
        // readResponse adds "\n" after the kept "\r", so this checks that the head starts with
        // exactly the status line.
        EXPECT_EQ(response->head.rfind(c.statusLine + "\r\n", 0), 0u) << response->head;
        EXPECT_NE(response->head.find("Connection: keep-alive"), std::string::npos);
        EXPECT_EQ(response->body, c.body);
    }
    // Closing ends the connection. Its one record then shows all three requests, the five upload
    // bytes that were read despite the 500, and no download bytes, since the 503 took the
    // payload's place.
    client.closeNow();
    const auto ended = server.records("connection", 1);
    ASSERT_EQ(ended.size(), 1u) << "one connection served all three";
    EXPECT_EQ(ended[0].at("requests"), 3);
    EXPECT_EQ(ended[0].at("uploadBytes"), 5);
    EXPECT_EQ(ended[0].at("downloadBytes"), 0);
}

// --http-close: every answer says so, and the server closes after it.
TEST(TestServerHttp, CloseKnobEndsTheConnectionAfterEachAnswer)
{
    ServerProcess server({"--http-port", "any", "--http-close"});
    // Each request opens its own connection, because the server closes it after every answer, the
    // 404 included.
    for (const std::string request : {"GET /kestrun/latency.txt HTTP/1.1\r\n\r\n",
                                      "GET /kestrun/random10x10.jpg HTTP/1.1\r\n\r\n",
                                      "POST /kestrun/upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
                                      "GET /nothing.here HTTP/1.1\r\n\r\n"}) {
        LineClient client(server.httpPort());
        client.sendRaw(request);
        const auto response = readResponse(client);
        ASSERT_TRUE(response) << request;
        EXPECT_NE(response->head.find("Connection: close"), std::string::npos) << response->head;
        EXPECT_TRUE(client.waitClosed(2000)) << request;
    }
}

} // namespace
