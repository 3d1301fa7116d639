/*
 * Keeps the server list that subclasses choose from and replaces it under the strategy's lock, so
 * choices made under that lock never see a partly assigned list.
 */
#include "suite/ConnectionStrategy.h"

#include "suite/ScopedLock.h"

namespace Avemo {

ConnectionStrategy::ConnectionStrategy(const std::vector<ServerEntry>& servers, boost::shared_ptr<ILock> lock)
    : m_servers(servers), m_lock(std::move(lock))
{
}

void ConnectionStrategy::setServers(const ServerEntry& server)
{
    ScopedLock guard(m_lock);
    m_servers.assign(1, server);
}

void ConnectionStrategy::setServers(const std::vector<ServerEntry>& servers)
{
    ScopedLock guard(m_lock);
    m_servers = servers;
}

} // namespace Avemo
