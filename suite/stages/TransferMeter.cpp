#include "suite/stages/TransferMeter.h"

#include "suite/ThroughputCalculator.h"

#include <boost/make_shared.hpp>

namespace Avemo {

bool TransferMeter::start(const boost::shared_ptr<ISocket>& socket, bool incoming, int64_t from, int64_t now)
{
    const TransferCount count = socket ? socket->transferCount(incoming) : TransferCount();
    if (count.bytes < 0) {
        stop();
        return false;
    }
    auto fresh = boost::make_shared<Count>();
    fresh->socket = socket;
    fresh->incoming = incoming;
    fresh->from = from;
    if (from <= now) {
        fresh->origin = count.bytes;
        fresh->originCount = count;
    }
    fresh->threadId = currentThreadId();
    m_own = fresh;
    boost::atomic_store(&m_count, fresh);
    return true;
}

void TransferMeter::stop()
{
    m_own.reset();
    boost::atomic_store(&m_count, boost::shared_ptr<Count>());
}

bool TransferMeter::isStarted() const { return static_cast<bool>(m_own); }

void TransferMeter::addLineBytes(int64_t n)
{
    // Lines are written, never received: a count of arrivals has none.
    if (m_own && !m_own->incoming && n > 0)
        m_own->lineBytes.fetch_add(n, std::memory_order_relaxed);
}

TransferMeter::Taken TransferMeter::take(int64_t now, bool measuring)
{
    Taken taken;
    const boost::shared_ptr<Count> count = boost::atomic_load(&m_count);
    if (count != m_seen) {
        // A new socket, or none: its own origin, nothing of the last counted.
        m_seen = count;
        m_origin = count ? count->origin : -1;
        if (m_origin >= 0)
            m_arrived.start(count->originCount);
        m_lineOrigin = 0;
        m_taken = 0;
    }
    if (!count)
        return taken;
    taken.threadId = count->threadId;
    if (m_origin < 0) {
        if (now < count->from && !measuring)
            return taken;
        const int64_t origin = kernelCount(*count, true);
        if (origin < 0)
            return taken;
        m_origin = origin;
        m_lineOrigin = count->lineBytes.load(std::memory_order_relaxed);
        taken.counting = true;
        return taken;
    }
    taken.counting = true;
    const int64_t total = kernelCount(*count, false);
    if (total < 0)
        return taken; // closed: nothing more moves on it
    // A line is noted when written and counted by the kernel when
    // acknowledged, so the payload can seem to fall back for a moment; what
    // was taken stays taken, and the next take makes up for it.
    const int64_t lines = count->lineBytes.load(std::memory_order_relaxed) - m_lineOrigin;
    const int64_t payload = total - m_origin - lines;
    if (payload > m_taken) {
        taken.bytes = payload - m_taken;
        m_taken = payload;
    }
    return taken;
}

int64_t TransferMeter::kernelCount(const Count& count, bool origin)
{
    const TransferCount reading = count.socket->transferCount(count.incoming);
    if (!count.incoming || reading.bytes < 0)
        return reading.bytes;
    if (origin) {
        m_arrived.start(reading);
        return reading.bytes;
    }
    return m_arrived.arrived(reading);
}

} // namespace Avemo
