#include "suite/LineReader.h"

#include "suite/ISocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Avemo {

LineReader::LineReader() : m_bytes(new uint8_t[kCapacity]) {}

size_t LineReader::hand(uint8_t* buffer, size_t count)
{
    std::memcpy(buffer, m_bytes.get() + m_begin, count);
    m_begin += count;
    return count;
}

size_t LineReader::takeKept(uint8_t* buffer, size_t length)
{
    return hand(buffer, std::min(length, keptSize()));
}

bool LineReader::skipRestOfLine()
{
    const uint8_t* start = m_bytes.get() + m_begin;
    const void* lineFeed = std::memchr(start, '\n', keptSize());
    if (!lineFeed) {
        m_begin = m_end;
        return false;
    }
    m_begin += size_t(static_cast<const uint8_t*>(lineFeed) - start) + 1;
    m_skipping = false;
    return true;
}

size_t LineReader::discardArrived(ISocket& socket)
{
    size_t dropped = keptSize();
    bool endsLine = dropped == 0 || m_bytes[m_end - 1] == '\n';
    m_begin = m_end = 0;
    // A peer that never stops sending cannot hold the caller here: the
    // rounds are bounded, and whatever is left is no reply to the next
    // request either, which its reader tells by the reply's content.
    for (int round = 0; round < 16; ++round) {
        const Outcome<int> got = socket.readArrived(m_bytes.get(), kCapacity);
        if (!got.ok || got.value <= 0)
            break;
        const size_t n = std::min(size_t(got.value), kCapacity);
        dropped += n;
        endsLine = m_bytes[n - 1] == '\n';
    }
    if (dropped > 0)
        m_skipping = !endsLine;
    return dropped;
}

Outcome<int> LineReader::readLine(ISocket& socket, uint8_t* buffer, size_t length, int64_t withinMicros)
{
    length = std::min(length, kCapacity);
    if (length == 0)
        return Outcome<int>::success(0);

    using Clock = std::chrono::steady_clock;
    const bool bounded = withinMicros >= 0;
    const int64_t timeout = bounded ? withinMicros : socket.receiveTimeoutMicros();
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(std::max<int64_t>(timeout, 0));
    bool firstRead = true;
    for (;;) {
        if (!m_skipping || skipRestOfLine()) {
            const size_t kept = keptSize();
            const void* lineFeed = std::memchr(m_bytes.get() + m_begin, '\n', std::min(kept, length));
            if (lineFeed)
                return Outcome<int>::success(
                    int(hand(buffer, size_t(static_cast<const uint8_t*>(lineFeed) - (m_bytes.get() + m_begin)) + 1)));
            if (kept >= length) {
                m_skipping = true;
                return Outcome<int>::success(int(hand(buffer, length)));
            }
        }
        // Less than a reply is kept: move it to the front, so that the rest
        // of the reply always has room behind it.
        if (m_begin > 0) {
            std::memmove(m_bytes.get(), m_bytes.get() + m_begin, keptSize());
            m_end -= m_begin;
            m_begin = 0;
        }
        uint8_t* free = m_bytes.get() + m_end;
        const size_t room = kCapacity - m_end;
        // The first read waits as a plain read does, which the receive
        // time-out bounds; later pieces get only what is left of it. A
        // caller's own bound holds from the first read on.
        Outcome<int> got;
        if ((firstRead && !bounded) || timeout < 0) {
            got = socket.read(free, room, false, false);
        } else {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            got = socket.readWithin(free, room, std::max<int64_t>(left, 0));
        }
        firstRead = false;
        if (!got.ok)
            return got;
        if (got.value <= 0)
            return Outcome<int>::success(m_skipping ? 0 : int(hand(buffer, keptSize())));
        m_end += size_t(std::min<int>(got.value, int(room)));
    }
}

} // namespace Avemo
