/*
 * Splits incoming byte chunks at the delimiter into whole lines. feed scans each chunk with memchr
 * and appends the text before each delimiter to the unfinished line. At each delimiter it moves
 * that line onto the queue, which popLine drains oldest first.
 */
#include "suite/LineSplitter.h"

#include <cstring>

namespace Avemo {

LineSplitter::LineSplitter(char delimiter, size_t maxLineLength)
    : m_delimiter(delimiter), m_maxLineLength(maxLineLength), m_overflowed(false)
{
}

bool LineSplitter::feed(const void* bytes, size_t length)
{
    if (m_overflowed)
        return false;
    const char* next = static_cast<const char*>(bytes);
    const char* const end = next + length;
    while (next != end) {
        const char* found = static_cast<const char*>(std::memchr(next, m_delimiter, size_t(end - next)));
        const char* stop = found ? found : end;
        // The cap counts the unfinished line plus this piece, so a line of exactly the cap is
        // kept. With a cap of 4, "ab" waiting and "cde\n" fed, 2 + 3 = 5 > 4 overflows.
        if (m_partial.size() + size_t(stop - next) > m_maxLineLength) {
            m_overflowed = true;
            // Swapping with a fresh string frees the buffer's capacity as well as its text.
            std::string().swap(m_partial);
            return false;
        }
        m_partial.append(next, stop);
        // Without a delimiter, the bytes wait in m_partial for the next feed.
        if (!found)
            break;
        m_lines.push_back(std::move(m_partial));
        // Clearing after the move puts the moved-from string into a known empty state.
        m_partial.clear();
        next = found + 1;
    }
    return true;
}

bool LineSplitter::feedBytes(const std::vector<uint8_t>& bytes)
{
    return feed(bytes.data(), bytes.size());
}

std::string LineSplitter::popLine()
{
    if (m_lines.empty())
        return std::string();
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

} // namespace Avemo
