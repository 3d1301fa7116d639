/*
 * Keeps one connection's times, server and byte samples, each read or written under the record's
 * own lock. addSample batches bytes: a call within sampleInterval of the last record adds to a
 * pending total, and the next due call records that total together with its own bytes. Every
 * record made also reports the server to the parent aggregate. totalBytes and toJson fold the
 * pending bytes in, so the totals lose none.
 */
#include "suite/stats/ConnectionStats.h"

#include "suite/ScopedLock.h"
#include "suite/stats/AggregateConnectionStats.h"

namespace Avemo::EngineStats {

ConnectionStats::ConnectionStats(boost::weak_ptr<AggregateConnectionStats> parent, int64_t sampleInterval,
                                 boost::shared_ptr<ILock> lock)
    : m_parent(std::move(parent)), m_sampleInterval(sampleInterval), m_lock(std::move(lock))
{
}

void ConnectionStats::setOpenedAt(int64_t time)
{
    ScopedLock guard(m_lock);
    m_openedAt = time;
}

int64_t ConnectionStats::openedAt()
{
    ScopedLock guard(m_lock);
    return m_openedAt;
}

void ConnectionStats::setClosedAt(int64_t time)
{
    ScopedLock guard(m_lock);
    // A closedAt below 1 counts as open, so the first time of 1 or more sticks; a time of 0 leaves
    // the connection open.
    if (m_closedAt < 1)
        m_closedAt = time;
}

int64_t ConnectionStats::closedAt()
{
    ScopedLock guard(m_lock);
    return m_closedAt;
}

void ConnectionStats::setServer(const ServerEntry& entry)
{
    ScopedLock guard(m_lock);
    m_server = entry;
}

ServerEntry ConnectionStats::server()
{
    ScopedLock guard(m_lock);
    return m_server;
}

std::deque<ConnectionStats::Sample> ConnectionStats::samples()
{
    ScopedLock guard(m_lock);
    return m_samples;
}

void ConnectionStats::addSample(int64_t time, int64_t bytes, bool force)
{
    ServerEntry reached;
    {
        ScopedLock guard(m_lock);
        // Once closed, bytes passed in are dropped, not kept as pending.
        if (m_closedAt >= 1)
            return;
        // The first call always makes a record: a connection that ends within
        // its first interval must still show its bytes.
        const bool due = force || m_samples.empty() || time - m_lastSampleTime >= m_sampleInterval;
        if (!due) {
            m_pendingBytes += bytes;
            return;
        }
        // With an interval of 500000: a record at 0, then a call at 200000 with 10 bytes leaves
        // them pending, and a call at 600000 with 5 bytes records 15 at 600000.
        m_samples.push_back(Sample{time, m_pendingBytes + bytes});
        m_pendingBytes = 0;
        m_lastSampleTime = time;
        // Copied under the lock so that the server is reported after the lock is released.
        reached = m_server;
    }
    // Outside this record's lock: the aggregate never waits for a record
    // while a record waits for the aggregate.
    if (boost::shared_ptr<AggregateConnectionStats> parent = m_parent.lock())
        parent->addServer(reached);
}

int64_t ConnectionStats::totalBytes()
{
    ScopedLock guard(m_lock);
    int64_t total = m_pendingBytes;
    for (const Sample& s : m_samples)
        total += s.bytes;
    return total;
}

JsonTree ConnectionStats::toJson() const
{
    ScopedLock guard(m_lock);
    JsonTree tree;
    tree.put("serverId", m_server.id);
    tree.put("hostname", m_server.host);
    tree.put("port", m_server.port);
    tree.put("openedAt", m_openedAt);
    tree.put("closedAt", m_closedAt);

    JsonTree samples;
    int64_t total = m_pendingBytes;
    for (size_t i = 0; i < m_samples.size(); ++i) {
        // Bytes still waiting for a record belong to the last one.
        const int64_t bytes = m_samples[i].bytes + (i + 1 == m_samples.size() ? m_pendingBytes : 0);
        // The total starts from the pending bytes and adds each sample's own bytes, so the pending
        // bytes count once and "bytes" equals totalBytes.
        total += m_samples[i].bytes;
        JsonTree pair, bytesValue, timeValue;
        bytesValue.put_value(bytes);
        timeValue.put_value(m_samples[i].time);
        pair.push_back({"", bytesValue});
        pair.push_back({"", timeValue});
        samples.push_back({"", pair});
    }
    tree.put("bytes", total);
    tree.add_child("samples", samples);
    return tree;
}

} // namespace Avemo::EngineStats
