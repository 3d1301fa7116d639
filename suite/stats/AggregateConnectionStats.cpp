/*
 * Collects the connection records of one stage and the servers they reached, behind one lock.
 * newConnection gives each record a weak pointer back to this aggregate, and a record that makes a
 * sample reports its server through addServer. addServer keeps the first entry per id and raises
 * the new-server flag only for an id not seen before. toJson copies the connection list under the
 * lock and serialises the records after releasing it, so no record's lock is taken while this one
 * is held.
 */
#include "suite/stats/AggregateConnectionStats.h"

#include "suite/ScopedLock.h"

#include <boost/make_shared.hpp>

namespace Avemo::EngineStats {

AggregateConnectionStats::AggregateConnectionStats(boost::shared_ptr<IThreadFactory> threads)
    : m_lock(threads->createLock()), m_threads(std::move(threads))
{
}

boost::shared_ptr<ConnectionStats> AggregateConnectionStats::newConnection()
{
    ScopedLock guard(m_lock);
    // The record holds only a weak pointer, so records never keep the aggregate alive;
    // shared_from_this needs a shared owner.
    auto connection = boost::make_shared<ConnectionStats>(
        boost::weak_ptr<AggregateConnectionStats>(shared_from_this()), SampleIntervalMicros, m_threads->createLock());
    m_connections.push_back(connection);
    return connection;
}

void AggregateConnectionStats::addServer(const ServerEntry& entry)
{
    ScopedLock guard(m_lock);
    if (m_servers.emplace(entry.id, entry).second)
        m_newServerFlag.store(1);
}

std::vector<ServerEntry> AggregateConnectionStats::servers()
{
    ScopedLock guard(m_lock);
    std::vector<ServerEntry> result;
    result.reserve(m_servers.size());
    for (const auto& [id, entry] : m_servers)
        result.push_back(entry);
    return result;
}

std::deque<boost::shared_ptr<ConnectionStats>> AggregateConnectionStats::connections()
{
    ScopedLock guard(m_lock);
    return m_connections;
}

JsonTree AggregateConnectionStats::toJson() const
{
    std::deque<boost::shared_ptr<ConnectionStats>> connections;
    {
        ScopedLock guard(m_lock);
        connections = m_connections;
    }
    struct ServerBytes {
        ServerEntry entry;
        int64_t bytes = 0;
    };
    std::map<int32_t, ServerBytes> perServer;
    JsonTree connectionTrees;
    for (const auto& connection : connections) {
        // Connections still open (closedAt 0) and closed ones that moved no bytes appear in
        // neither the connection list nor the per-server totals.
        if (connection->closedAt() == 0)
            continue;
        JsonTree tree = connection->toJson();
        const int64_t bytes = tree.get<int64_t>("bytes", 0);
        if (bytes <= 0)
            continue;
        connectionTrees.push_back({"", tree});
        // Keyed by id, so servers come out in ascending id order; two closed connections to server
        // 3 moving 100 and 250 bytes give one server object with bytes 350.
        ServerBytes& server = perServer[connection->server().id];
        server.entry = connection->server();
        server.bytes += bytes;
    }

    JsonTree servers;
    for (const auto& [id, server] : perServer) {
        JsonTree tree;
        tree.put("id", id);
        tree.put("hostname", server.entry.host);
        tree.put("port", server.entry.port);
        tree.put("bytes", server.bytes);
        servers.push_back({"", tree});
    }
    JsonTree result;
    result.add_child("servers", servers);
    result.add_child("connections", connectionTrees);
    return result;
}

} // namespace Avemo::EngineStats
