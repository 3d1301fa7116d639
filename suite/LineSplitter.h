#pragma once
// Turns a stream of received byte chunks into complete lines. A line split
// over several chunks comes out whole; consecutive delimiters give empty
// lines.
//
// A peer that never sends the delimiter would make the unfinished line grow
// without end, so its length is capped. Past the cap the splitter stops
// accepting bytes (framing is lost) and feed returns false: the caller fails
// the connection. Lines completed before that can still be popped.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Avemo {

class LineSplitter {
public:
    static constexpr size_t kDefaultMaxLineLength = 1024 * 1024;

    explicit LineSplitter(char delimiter, size_t maxLineLength = kDefaultMaxLineLength);

    // Both return false once a line has exceeded the cap.
    bool feed(const void* bytes, size_t length);
    bool feedBytes(const std::vector<uint8_t>& bytes);

    bool empty() const { return m_lines.empty(); }
    // The oldest complete line without its delimiter; empty text when none
    // is waiting (an empty line looks the same, so test empty() first).
    std::string popLine();

    bool overflowed() const { return m_overflowed; }

private:
    char m_delimiter;
    size_t m_maxLineLength;
    bool m_overflowed;
    std::string m_partial;
    std::deque<std::string> m_lines;
};

} // namespace Avemo
