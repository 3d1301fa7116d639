#pragma once
// The header of an HTTP/1.1 response as the legacy download reads it from
// its raw connection: one byte at a time, so that no byte of the body is
// taken before the header is understood. The text comes from the server, so
// every line is bounded and every number checked.
#include <cstdint>
#include <string_view>

namespace Avemo::Http {

// What the download needs of one response header.
struct LegacyResponseHeader {
    int status = -1;            // -1 when the status line is not "HTTP/<version> <3 digits> ..."
    int64_t contentLength = -1; // -1 none; 0 present but unusable (not a number, conflicting, or a
                                // transfer coding that frames the body itself)
    bool close = false;         // "Connection: close": the server ends the connection after the body

    // Takes one line without its line end, the status line first. Returns
    // false for the empty line that ends the header.
    bool addLine(std::string_view line);

private:
    bool m_sawStatusLine = false;
    bool m_framed = false;
};

// Waits until fd has something to read (or has ended or failed); false
// once deadlineMicros (steady clock) has passed first.
bool awaitReadable(int fd, int64_t deadlineMicros);

// Reads one header line from fd with read(), one byte at a time, into
// buffer (maximum bytes including the closing zero byte, at least 2):
// carriage returns are dropped, the line feed ends the line and is not
// kept. A line longer than the buffer is cut; the rest of it is left unread
// and *lineEnded is false. Returns the bytes consumed (line end included),
// or minus that count when read() failed or met the end of the stream
// first, or no byte came before deadlineMicros (0 when it delivered nothing
// at all).
int readHeaderLine(int fd, char* buffer, int maximum, bool* lineEnded = nullptr, int64_t deadlineMicros = INT64_MAX);

enum class HeaderRead {
    Complete, // the empty line arrived
    Closed,   // the stream failed or ended before the first byte
    Failed,   // the stream failed or ended later
    TooLong,  // the header grew beyond MaxHeaderBytes
    Late,     // the deadline passed before the header was complete
};

constexpr int MaxHeaderLineBytes = 1024;
constexpr int64_t MaxHeaderBytes = 64 * 1024;

// Reads a whole response header into header. Interim answers (1xx other
// than 101) are skipped, so header holds the final one. No byte is waited
// for past deadlineMicros (steady clock); each single read is bounded by
// the socket's own time-out as well.
HeaderRead readResponseHeader(int fd, LegacyResponseHeader& header, int64_t deadlineMicros = INT64_MAX);

} // namespace Avemo::Http
