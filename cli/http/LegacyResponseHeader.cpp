/*
 * Reads an HTTP response header from a raw descriptor one byte at a time and reduces it to a
 * status, a body length and a close flag. readResponseHeader drives the loop: readHeaderLine pulls
 * one line, waiting through awaitReadable, which polls until the steady-clock deadline. Each whole
 * line goes to LegacyResponseHeader::addLine, whose first call takes the status line and whose
 * later calls pick out Content-Length, Transfer-Encoding and Connection. Pieces of a line that
 * overflowed the buffer are dropped, interim answers reset the header, and a running byte count
 * bounds the whole header.
 */
#include "cli/http/LegacyResponseHeader.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <unistd.h>

namespace Avemo::Http {

namespace {

std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // Only blanks and tabs are trimmed, so " 12\t" gives "12"; a text of nothing but blanks gives
    // an empty view.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int64_t steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/<version> <3 digits>" followed by the end or a blank; -1 otherwise.
int statusOf(std::string_view line)
{
    if (line.substr(0, 5) != "HTTP/")
        return -1;
    const size_t blank = line.find(' ', 5);
    // blank == 5 rejects an empty version, as in "HTTP/ 200".
    if (blank == std::string_view::npos || blank == 5)
        return -1;
    const size_t code = line.find_first_not_of(' ', blank);
    if (code == std::string_view::npos)
        return -1;
    const std::string_view rest = line.substr(code);
    if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2]))
        return -1;
    // "HTTP/1.1 200 OK" gives rest "200 OK" with a blank after the digits, so 200; "HTTP/1.1 2000"
    // fails here and gives -1.
    if (rest.size() > 3 && rest[3] != ' ')
        return -1;
    return (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
}

// A decimal count of at most 18 digits (below 10^18, so it fits); -1 otherwise.
int64_t countOf(std::string_view text)
{
    text = trimmed(text);
    // Eighteen nines stay below 10^18, well under the int64_t limit, so the loop cannot overflow;
    // an empty or all-blank value gives -1.
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool hasCloseToken(std::string_view value)
{
    while (!value.empty()) {
        const size_t comma = value.find(',');
        // "keep-alive, Close" fails on "keep-alive", drops it with the comma, then matches the
        // trimmed "Close" without regard to case.
        if (boost::iequals(trimmed(value.substr(0, comma)), std::string_view("close")))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

bool LegacyResponseHeader::addLine(std::string_view line)
{
    // The first line always counts as the status line; if it does not parse, status stays -1 and
    // the header is still read to its end.
    if (!m_sawStatusLine) {
        m_sawStatusLine = true;
        status = statusOf(line);
        return true;
    }
    if (line.empty())
        return false;
    const size_t colon = line.find(':');
    // A line without a colon is passed over.
    if (colon == std::string_view::npos)
        return true;
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (boost::iequals(name, std::string_view("Content-Length"))) {
        const int64_t length = countOf(value);
        // A second length that disagrees with the first leaves no usable one.
        if (length < 0 || (contentLength >= 0 && contentLength != length) || m_framed)
            contentLength = 0;
        else
            contentLength = length;
    } else if (boost::iequals(name, std::string_view("Transfer-Encoding"))) {
        // A coding frames the body itself: its length is not the body's.
        if (!boost::iequals(trimmed(value), std::string_view("identity"))) {
            m_framed = true;
            contentLength = 0;
        }
    } else if (boost::iequals(name, std::string_view("Connection"))) {
        // Sticky: one close token in any Connection line keeps close true.
        close = close || hasCloseToken(value);
    }
    return true;
}

bool awaitReadable(int fd, int64_t deadlineMicros)
{
    for (;;) {
        const int64_t left = deadlineMicros - steadyMicros();
        if (left <= 0)
            return false;
        pollfd watch{fd, POLLIN, 0};
        // The time left is rounded up to whole milliseconds so poll does not return early: 1500 µs
        // left gives a 2 ms wait. A timeout or EINTR goes round again, and the loop recomputes
        // what is left.
        const int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>((left + 999) / 1000, INT32_MAX)));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return true; // an error is for the read that follows to meet
    }
}

int readHeaderLine(int fd, char* buffer, int maximum, bool* lineEnded, int64_t deadlineMicros)
{
    int consumed = 0;
    int stored = 0;
    bool ended = false;
    // Stops one byte short of maximum, so the closing zero always fits: with 1024, at most 1023
    // bytes are consumed. Dropped '\r' bytes count as consumed, so stored never passes consumed.
    while (consumed < maximum - 1) {
        char c;
        // With no deadline the read blocks on its own; a missed deadline is handled as if the
        // stream had ended.
        const ssize_t n = deadlineMicros == INT64_MAX || awaitReadable(fd, deadlineMicros) ? ::read(fd, &c, 1) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            buffer[stored] = '\0';
            if (lineEnded)
                *lineEnded = false;
            return -consumed;
        }
        ++consumed;
        if (c == '\n') {
            ended = true;
            break;
        }
        if (c != '\r')
            buffer[stored++] = c;
    }
    buffer[stored] = '\0';
    if (lineEnded)
        *lineEnded = ended;
    return consumed;
}

HeaderRead readResponseHeader(int fd, LegacyResponseHeader& header, int64_t deadlineMicros)
{
    char line[MaxHeaderLineBytes];
    int64_t total = 0;
    bool insideLongLine = false;
    // Cleared first, so a reused header starts from nothing.
    header = LegacyResponseHeader();
    while (total < MaxHeaderBytes) {
        bool ended = false;
        const int n = readHeaderLine(fd, line, sizeof line, &ended, deadlineMicros);
        // The deadline is checked before the other failures, so a read that ends after it is
        // reported as Late.
        if (n <= 0 && deadlineMicros != INT64_MAX && steadyMicros() >= deadlineMicros)
            return HeaderRead::Late;
        if (n == 0 && total == 0)
            return HeaderRead::Closed;
        if (n <= 0)
            return HeaderRead::Failed;
        // total counts every byte consumed, the line ends and the skipped rests included, so
        // MaxHeaderBytes bounds all bytes read.
        total += n;
        // The rest of a line that did not fit is no line of its own.
        const bool continuation = insideLongLine;
        // A 3000-byte line: its first 1023 bytes go to addLine cut short, and the later pieces are
        // skipped, the last one included.
        insideLongLine = !ended;
        if (continuation)
            continue;
        if (header.addLine(std::string_view(line)))
            continue;
        // An interim answer such as 100 Continue ends with its empty line; the header is cleared
        // and the next answer is read. 101 and an unparsed status end the read.
        if (header.status >= 100 && header.status < 200 && header.status != 101) {
            header = LegacyResponseHeader();
            continue;
        }
        return HeaderRead::Complete;
    }
    return HeaderRead::TooLong;
}

} // namespace Avemo::Http
