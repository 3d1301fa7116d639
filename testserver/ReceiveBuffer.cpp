/*
 * Keeps received bytes between m_begin and m_end of a fixed array, with a list of recv arrivals
 * keyed by absolute stream position. fill appends and records an arrival, consume and clear
 * advance m_position, and arrivalOf maps an offset of pending() back to its recv time.
 */
#include "testserver/ReceiveBuffer.h"

#include "testserver/Clock.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace Avemo::TestServer {

ReceiveBuffer::ReceiveBuffer(size_t capacity) : m_capacity(capacity), m_data(std::make_unique_for_overwrite<char[]>(capacity))
{
}

void ReceiveBuffer::consume(size_t count)
{
    // count must not exceed size(). An arrival is finished once its end lies at or before the new
    // position.
    m_begin += count;
    m_position += count;
    while (m_firstArrival < m_arrivals.size() && m_arrivals[m_firstArrival].end <= m_position) {
        ++m_firstArrival;
    }
    // Compaction waits for at least 64 finished entries that make up half the list or more, for
    // example 64 of 100, so erasing stays rare.
    if (m_firstArrival == m_arrivals.size()) {
        m_arrivals.clear();
        m_firstArrival = 0;
    } else if (m_firstArrival >= 64 && 2 * m_firstArrival >= m_arrivals.size()) {
        // A partial line keeps the list from emptying: drop what is done,
        // in place, so it never grows with the stream.
        m_arrivals.erase(m_arrivals.begin(), m_arrivals.begin() + static_cast<std::ptrdiff_t>(m_firstArrival));
        m_firstArrival = 0;
    }
}

void ReceiveBuffer::clear()
{
    // Advancing m_position by the discarded bytes keeps later arrival ends on the same stream
    // count.
    m_position += m_end - m_begin;
    m_begin = m_end = 0;
    m_arrivals.clear();
    m_firstArrival = 0;
}

ssize_t ReceiveBuffer::fill(int fd)
{
    if (m_begin == m_end) {
        m_begin = m_end = 0;
    } else if (m_end == m_capacity) {
        std::memmove(m_data.get(), m_data.get() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    if (m_end == m_capacity) {
        errno = ENOBUFS;  // callers bound their lines well below the capacity
        return -1;
    }
    ssize_t n;
    do {
        n = ::recv(fd, m_data.get() + m_end, m_capacity - m_end, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        m_end += static_cast<size_t>(n);
        // The end is the stream position just past the newest byte. A return of 0 or an error
        // records no arrival.
        m_arrivals.push_back({m_position + (m_end - m_begin), monotonicMicros()});
    }
    return n;
}

int64_t ReceiveBuffer::arrivalOf(size_t offset) const
{
    const uint64_t at = m_position + offset;
    for (size_t i = m_firstArrival; i < m_arrivals.size(); ++i) {
        // The first arrival whose end lies past the byte is the one that brought it. For example,
        // with position 100 and ends 150 and 200, offset 60 gives the second arrival.
        if (at < m_arrivals[i].end) {
            return m_arrivals[i].micros;
        }
    }
    return 0;
}

} // namespace Avemo::TestServer
