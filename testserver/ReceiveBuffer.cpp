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
    m_begin += count;
    m_position += count;
    while (!m_arrivals.empty() && m_arrivals.front().end <= m_position) {
        m_arrivals.pop_front();
    }
}

void ReceiveBuffer::clear()
{
    m_position += m_end - m_begin;
    m_begin = m_end = 0;
    m_arrivals.clear();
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
        m_arrivals.push_back({m_position + (m_end - m_begin), monotonicMicros()});
    }
    return n;
}

int64_t ReceiveBuffer::arrivalOf(size_t offset) const
{
    const uint64_t at = m_position + offset;
    for (const Arrival& arrival : m_arrivals) {
        if (at < arrival.end) {
            return arrival.micros;
        }
    }
    return 0;
}

} // namespace Avemo::TestServer
