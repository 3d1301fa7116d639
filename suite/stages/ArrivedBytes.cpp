#include "suite/stages/ArrivedBytes.h"

#include <algorithm>

namespace Avemo {

void ArrivedBytes::start(const TransferCount& origin)
{
    m_last = origin;
    m_held = 0;
}

int64_t ArrivedBytes::arrived(const TransferCount& now)
{
    if (now.bytes < 0)
        return now.bytes;
    if (now.segmentSize == 0) {
        m_last = now;
        m_held = 0;
        return now.bytes;
    }
    // The kernel's segment counts are 32 bits wide and wrap.
    const int64_t segments = uint32_t(now.dataSegments - m_last.dataSegments);
    const int64_t outOfOrder = uint32_t(now.outOfOrderSegments - m_last.outOfOrderSegments);
    const int64_t inOrder = std::max<int64_t>(now.bytes - std::max<int64_t>(m_last.bytes, 0), 0);
    const int64_t size = now.segmentSize;
    int64_t held = std::min(m_held + outOfOrder * size, m_held + segments * size - inOrder);
    // What the socket's queues take in memory bounds what they hold: an
    // estimate past it (segments shorter than the segment size) goes.
    if (now.receiveMemory >= 0)
        held = std::min(held, now.receiveMemory);
    m_held = std::max<int64_t>(held, 0);
    m_last = now;
    return now.bytes + m_held;
}

} // namespace Avemo
