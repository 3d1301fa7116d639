/*
 * Serves one HTTP/1.x client connection: run reads until a full header sits in the receive buffer,
 * parseHeader turns it into a Request, and serve answers it, repeating while each answer leaves
 * the connection open. GET and HEAD return a latency text or a generated image payload whose size
 * comes from the path; POST reads and discards a body given by Content-Length or chunks and
 * reports its size. Config can delay the latency answer, override statuses per resource, force
 * close, or stop after a transferred byte count, in which case run calls armReset. A JSON record
 * with the byte totals is logged at the end.
 */
#include "testserver/HttpConnection.h"

#include "testserver/Clock.h"
#include "testserver/JsonLine.h"
#include "testserver/PayloadWriter.h"
#include "testserver/ProtocolText.h"
#include "testserver/SocketIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <strings.h>

namespace Avemo::TestServer {

namespace {

std::string lowered(std::string text)
{
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    // Leading spaces and tabs go, and trailing CR as well, so "  chunked \r" becomes "chunked"; a
    // non-blank text always has a last non-blank character, so the length cannot underflow.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The byte count of a "random<W>x<H>.jpg" resource, W and H from 1 to 10000.
std::optional<int64_t> randomImageSize(const std::string& path)
{
    // The name must start the path or follow a slash, so "/img/random350x350.jpg" matches but
    // "/xrandom350x350.jpg" does not; up to five digits are allowed here and the 1..10000 range is
    // checked below.
    static const std::regex pattern(R"((^|/)random([0-9]{1,5})x([0-9]{1,5})\.jpg$)");
    std::smatch match;
    if (!std::regex_search(path, match, pattern)) {
        return std::nullopt;
    }
    const auto width = parseDecimal(match[2].str(), 1, 10000);
    const auto height = parseDecimal(match[3].str(), 1, 10000);
    if (!width || !height) {
        return std::nullopt;
    }
    // Two bytes per pixel: "random350x350.jpg" gives 350 * 350 * 2 = 245000 bytes, and the
    // largest, 10000x10000, gives 200000000.
    return *width * *height * 2;
}

std::string reasonPhrase(int status)
{
    static const std::map<int, const char*> phrases = {
        {200, "OK"},          {201, "Created"},           {202, "Accepted"},
        {301, "Moved Permanently"},                       {302, "Found"},
        {400, "Bad Request"}, {401, "Unauthorized"},      {403, "Forbidden"},
        {404, "Not Found"},   {405, "Method Not Allowed"}, {408, "Request Timeout"},
        {429, "Too Many Requests"},                       {500, "Internal Server Error"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    };
    const auto found = phrases.find(status);
    // A status missing from the table, such as 418, is sent with the generic phrase "Status".
    return found == phrases.end() ? "Status" : found->second;
}

} // namespace

HttpConnection::HttpConnection(ServerContext& context, int fd, const sockaddr_storage& peer, uint64_t id)
    : m_context(context), m_fd(fd), m_id(id), m_peerAddress(addressText(peer)), m_buffer(kBufferSize)
{
}

void HttpConnection::run()
{
    const int64_t startWall = wallMicros();
    setTimeouts(m_fd, m_context.config.idleTimeoutMs);
    bool open = true;
    while (open && !m_context.stopping.load()) {
        Request request;
        size_t headerLength = 0;
        Parse parse = parseHeader(request, headerLength);
        // Reads more only while no full header is buffered; it stops once the buffer exceeds
        // kMaxHeader or fill returns false because the peer closed or the read failed.
        while (parse == Parse::Incomplete) {
            if (m_buffer.size() > kMaxHeader || !fill()) {
                break;
            }
            parse = parseHeader(request, headerLength);
        }
        // Only an oversized header gets a 431 answer; a peer that closes or fails mid-header ends
        // the connection without a reply.
        if (parse == Parse::Incomplete) {
            if (m_buffer.size() > kMaxHeader) {
                respond(431, "Request Header Fields Too Large", "header too large\n", false);
            }
            break;
        }
        if (parse == Parse::Bad) {
            respond(400, "Bad Request", "malformed request\n", false);
            break;
        }
        // The header is consumed only after a good parse, so body bytes already read stay in the
        // buffer for readBody.
        m_buffer.consume(headerLength);
        ++m_requests;
        // A false from serve (send failure, reset limit or a closing answer) ends the loop even
        // when the request asked for keep-alive.
        open = serve(request) && request.keepAlive;
    }
    if (m_reset) {
        armReset(m_fd);
    }
    m_context.log.write(JsonLine()
                            .add("event", "connection")
                            .add("connection", m_id)
                            .add("kind", "http")
                            .add("peer", m_peerAddress)
                            .add("requests", m_requests)
                            .add("bytesSent", m_bytesSent)
                            .add("bytesReceived", m_bytesReceived)
                            .add("downloadBytes", m_downloadBytes)
                            .add("uploadBytes", m_uploadBytes)
                            .add("startUs", startWall)
                            .add("endUs", wallMicros())
                            .add("end", m_reset ? "reset-after-bytes" : "closed")
                            .text());
}

HttpConnection::Parse HttpConnection::parseHeader(Request& request, size_t& headerLength) const
{
    const std::string_view data = m_buffer.pending();
    // The header ends at the first blank line, and headerLength counts the four terminator bytes:
    // "GET / HTTP/1.1\r\n\r\n" has end 14 and headerLength 18.
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return Parse::Incomplete;
    }
    headerLength = end + 4;
    const std::string header(data.substr(0, end));
    size_t lineEnd = header.find("\r\n");
    const std::string requestLine = header.substr(0, lineEnd);
    const auto words = splitWords(requestLine);
    if (words.size() != 3 || words[2].rfind("HTTP/1.", 0) != 0) {
        return Parse::Bad;
    }
    request.method = words[0];
    // The query string is cut off, so "/random10x10.jpg?a=1" is served as "/random10x10.jpg".
    request.path = words[1].substr(0, words[1].find('?'));
    // HTTP/1.0 defaults to closing and every other 1.x version to keep-alive; a Connection header
    // below can override either.
    request.keepAlive = words[2] != "HTTP/1.0";
    // Each following line must hold a colon or the whole request is Bad; names and values are
    // trimmed and lowercased, and a repeated header keeps its last value.
    while (lineEnd != std::string::npos) {
        const size_t next = header.find("\r\n", lineEnd + 2);
        const std::string line = header.substr(lineEnd + 2, next == std::string::npos ? std::string::npos
                                                                                       : next - lineEnd - 2);
        lineEnd = next;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return Parse::Bad;
        }
        const std::string name = lowered(trimmed(line.substr(0, colon)));
        const std::string value = lowered(trimmed(line.substr(colon + 1)));
        if (name == "content-length") {
            // Content-Length must be a decimal from 0 to 2^40, otherwise the request is Bad.
            const auto length = parseDecimal(value, 0, int64_t(1) << 40);
            if (!length) {
                return Parse::Bad;
            }
            request.contentLength = *length;
        } else if (name == "transfer-encoding") {
            request.chunked = value.find("chunked") != std::string::npos;
        } else if (name == "connection") {
            if (value.find("close") != std::string::npos) {
                request.keepAlive = false;
            } else if (value.find("keep-alive") != std::string::npos) {
                request.keepAlive = true;
            }
        } else if (name == "expect") {
            // Only the exact value "100-continue" sets the flag; any other Expect value clears it.
            request.expectContinue = value == "100-continue";
        }
    }
    return Parse::Ok;
}

bool HttpConnection::fill()
{
    const ssize_t n = m_buffer.fill(m_fd);
    if (n <= 0) {
        return false;
    }
    m_bytesReceived += n;
    return true;
}

bool HttpConnection::serve(const Request& request)
{
    // httpClose turns every answer into a closing one, whatever the client asked.
    const bool keepAlive = request.keepAlive && !m_context.config.httpClose;
    if (request.method == "GET" || request.method == "HEAD") {
        // A body on GET or HEAD is answered with 400 and the connection closed, since that body is
        // never read out of the buffer.
        if (request.contentLength > 0 || request.chunked) {
            return respond(400, "Bad Request", "unexpected body\n", false);
        }
        if (request.path == "latency.txt" || endsWith(request.path, "/latency.txt")) {
            const int64_t delayMs = m_context.config.httpDelayMs;
            // A failed sleep ends the connection with no answer at all.
            if (delayMs > 0 && !sleepUntil(monotonicMicros() + delayMs * 1000, m_context.stopping)) {
                return false;
            }
            if (const auto status = configuredStatus("latency")) {
                return respondWithStatus(*status, keepAlive);
            }
            return respond(200, "OK", "test=test\n", keepAlive);
        }
        const auto size = randomImageSize(request.path);
        if (!size) {
            return respond(404, "Not Found", "no such resource\n", keepAlive);
        }
        if (const auto status = configuredStatus("download")) {
            return respondWithStatus(*status, keepAlive);
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                 std::to_string(*size) + "\r\nConnection: " +
                                 (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
        if (!sendAll(m_fd, head)) {
            return false;
        }
        m_bytesSent += static_cast<int64_t>(head.size());
        // HEAD gets the same header, with the full Content-Length, but no payload.
        if (request.method == "HEAD") {
            return keepAlive;
        }
        int64_t sent = 0;
        // skipBytes adds upload bytes to the same m_transferBytes, so the resetAfterBytes
        // threshold counts both directions on this connection.
        const PayloadEnd end = writePayload(m_context, m_fd, *size, m_transferBytes, sent);
        m_bytesSent += sent;
        m_downloadBytes += sent;
        m_reset = end == PayloadEnd::ResetLimit;
        // Only a payload that finished fully lets the connection stay open; m_reset makes run call
        // armReset on the way out.
        return end == PayloadEnd::Done && keepAlive;
    }
    if (request.method == "POST") {
        // The interim answer goes out before the body is read, so clients that wait for it start
        // sending.
        if (request.expectContinue) {
            const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!sendAll(m_fd, proceed)) {
                return false;
            }
            m_bytesSent += static_cast<int64_t>(proceed.size());
        }
        int64_t bodyBytes = 0;
        if (!readBody(request, bodyBytes)) {
            return false;
        }
        // The configured upload status is sent only after the whole body is consumed, keeping the
        // byte stream aligned for the next request.
        if (const auto status = configuredStatus("upload")) {
            return respondWithStatus(*status, keepAlive);
        }
        return respond(200, "OK", "size=" + std::to_string(bodyBytes), keepAlive);
    }
    // Any other method gets 405 and the connection closes, as its body is not read.
    return respond(405, "Method Not Allowed", "method not allowed\n", false);
}

std::optional<int> HttpConnection::configuredStatus(const std::string& resource) const
{
    const auto found = m_context.config.httpStatus.find(resource);
    if (found == m_context.config.httpStatus.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool HttpConnection::respondWithStatus(int status, bool keepAlive)
{
    return respond(status, reasonPhrase(status), "status " + std::to_string(status) + "\n", keepAlive);
}

bool HttpConnection::readBody(const Request& request, int64_t& bodyBytes)
{
    return request.chunked ? readChunkedBody(bodyBytes) : skipBytes(request.contentLength, bodyBytes);
}

bool HttpConnection::skipBytes(int64_t count, int64_t& bodyBytes)
{
    // Bytes already buffered are used first and fill runs only on an empty buffer; every consumed
    // byte counts toward body, upload and transfer totals.
    while (count > 0) {
        if (m_buffer.size() == 0 && !fill()) {
            return false;
        }
        const int64_t take = std::min<int64_t>(count, static_cast<int64_t>(m_buffer.size()));
        m_buffer.consume(static_cast<size_t>(take));
        count -= take;
        bodyBytes += take;
        m_uploadBytes += take;
        m_transferBytes += take;
        // The threshold is checked after each consumed piece, so the crossing can fall mid-body:
        // with resetAfterBytes 1000 and 600 bytes already counted, a 500-byte piece reaches 1100,
        // sets m_reset and fails.
        if (m_context.config.resetAfterBytes > 0 && m_transferBytes >= m_context.config.resetAfterBytes) {
            m_reset = true;
            return false;
        }
    }
    return true;
}

bool HttpConnection::readLine(std::string& line)
{
    while (true) {
        const std::string_view data = m_buffer.pending();
        const size_t end = data.find("\r\n");
        if (end != std::string_view::npos) {
            line.assign(data.substr(0, end));
            m_buffer.consume(end + 2);
            return true;
        }
        // Gives up once more than kMaxHeader bytes are pending without a CRLF, or when fill fails.
        if (data.size() > kMaxHeader || !fill()) {
            return false;
        }
    }
}

bool HttpConnection::readChunkedBody(int64_t& bodyBytes)
{
    std::string line;
    while (readLine(line)) {
        // Extensions after ';' are ignored and the size is hexadecimal: "1A;name=x" gives 26
        // bytes.
        const std::string sizeText = trimmed(line.substr(0, line.find(';')));
        char* end = nullptr;
        errno = 0;
        const long long size = std::strtoll(sizeText.c_str(), &end, 16);
        // An empty size, trailing non-hex text, overflow, a negative value or more than 2^40 bytes
        // all fail the body.
        if (sizeText.empty() || *end != '\0' || errno != 0 || size < 0 || size > (1LL << 40)) {
            return false;
        }
        if (size == 0) {
            // Trailers, then the empty line that ends the body.
            while (readLine(line)) {
                if (line.empty()) {
                    return true;
                }
            }
            return false;
        }
        // Each chunk's data must be followed by an empty line, the CRLF that closes it.
        if (!skipBytes(size, bodyBytes) || !readLine(line) || !line.empty()) {
            return false;
        }
    }
    return false;
}

bool HttpConnection::respond(int status, const std::string& reason, const std::string& body, bool keepAlive)
{
    // respond applies httpClose itself, so callers that pass keepAlive straight from the request
    // are covered too.
    keepAlive = keepAlive && !m_context.config.httpClose;
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" + body;
    if (!sendAll(m_fd, text)) {
        return false;
    }
    m_bytesSent += static_cast<int64_t>(text.size());
    // The return value tells run whether the connection stays open, so a failed send and a closing
    // answer both end it.
    return keepAlive;
}

} // namespace Avemo::TestServer
