#pragma once
// One connection of the legacy HTTP resources, with keep-alive:
//   GET .../latency.txt          a small text
//   GET .../random<W>x<H>.jpg    W*H*2 payload bytes with a Content-Length
//   POST <any path>              reads the body, answers "size=<n>"
// The --http-* knobs delay latency.txt, replace a resource's answer with a
// status, or close the connection after every answer.
// Anything else gets 404 (unknown resource), 405 (method) or 400 (malformed).
#include "testserver/ReceiveBuffer.h"
#include "testserver/ServerContext.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace Avemo::TestServer {

class HttpConnection {
public:
    HttpConnection(ServerContext& context, int fd, const sockaddr_storage& peer, uint64_t id);
    void run();

private:
    struct Request {
        std::string method;
        std::string path;
        bool keepAlive = true;
        bool chunked = false;
        bool expectContinue = false;
        int64_t contentLength = 0;
    };
    enum class Parse { Ok, Incomplete, Bad };

    static constexpr size_t kBufferSize = 256 * 1024;
    static constexpr size_t kMaxHeader = 16 * 1024;

    Parse parseHeader(Request& request, size_t& headerLength) const;
    bool fill();
    bool serve(const Request& request);
    bool readBody(const Request& request, int64_t& bodyBytes);
    bool readChunkedBody(int64_t& bodyBytes);
    bool skipBytes(int64_t count, int64_t& bodyBytes);
    bool readLine(std::string& line);
    // Sends one complete answer; returns whether the connection stays open.
    bool respond(int status, const std::string& reason, const std::string& body, bool keepAlive);
    // The status that --http-status puts in place of a resource's answer.
    std::optional<int> configuredStatus(const std::string& resource) const;
    bool respondWithStatus(int status, bool keepAlive);

    ServerContext& m_context;
    const int m_fd;
    const uint64_t m_id;
    const std::string m_peerAddress;
    ReceiveBuffer m_buffer;
    int64_t m_requests = 0;
    int64_t m_bytesSent = 0;
    int64_t m_bytesReceived = 0;
    int64_t m_downloadBytes = 0;
    int64_t m_uploadBytes = 0;
    int64_t m_transferBytes = 0;
    bool m_reset = false;
};

} // namespace Avemo::TestServer
