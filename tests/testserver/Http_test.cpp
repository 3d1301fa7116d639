// The legacy HTTP resources: latency text, sized download with keep-alive,
// and the upload POST answered with the byte count.
#include "common/ServerProcess.h"
#include "testserver/ProtocolClient.h"

#include <gtest/gtest.h>

using namespace TestServerSupport;

namespace {

struct Response {
    std::string head;
    std::string body;
};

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
        if (line->rfind("Content-Length: ", 0) == 0) length = std::stoll(line->substr(16));
    }
    return std::nullopt;
}

TEST(TestServerHttp, ServesLatencyDownloadAndUploadOnOneConnection)
{
    ServerProcess server({"--http-port", "any"});
    ASSERT_GT(server.httpPort(), 0);
    LineClient client(server.httpPort());
    client.sendRaw("GET /speedtest/latency.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto latency = readResponse(client);
    ASSERT_TRUE(latency);
    EXPECT_EQ(latency->head.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_FALSE(latency->body.empty());

    client.sendRaw("GET /speedtest/random4000x4000.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto image = readResponse(client);
    ASSERT_TRUE(image);
    EXPECT_NE(image->head.find("Content-Length: 32000000"), std::string::npos);
    EXPECT_NE(image->head.find("Connection: keep-alive"), std::string::npos);
    EXPECT_EQ(image->body.size(), 32000000u);

    // A body sent in chunks after "100-continue", with LF bytes inside.
    client.sendRaw("POST /speedtest/upload.php HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(client.readLine(), "HTTP/1.1 100 Continue\r");
    EXPECT_EQ(client.readLine(), "\r");
    client.sendRaw("5\r\n\n\n\n\n\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
    auto chunked = readResponse(client);
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->body, "size=21");

    const std::string body(200882, 'A');
    client.sendRaw("POST /speedtest/upload.php HTTP/1.1\r\nHost: x\r\nContent-Length: 200882\r\n\r\n" + body);
    auto upload = readResponse(client);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->body, "size=200882");

    client.sendRaw("GET /nothing.here HTTP/1.1\r\n\r\n");
    auto missing = readResponse(client);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->head.rfind("HTTP/1.1 404", 0), 0u);

    client.sendRaw("garbage\r\n\r\n");
    auto bad = readResponse(client);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->head.rfind("HTTP/1.1 400", 0), 0u);
    EXPECT_TRUE(client.waitClosed(2000));
}

} // namespace
