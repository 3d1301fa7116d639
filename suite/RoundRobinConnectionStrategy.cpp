#include "suite/RoundRobinConnectionStrategy.h"

#include "suite/ScopedLock.h"

#include <algorithm>

namespace Avemo {

RoundRobinConnectionStrategy::RoundRobinConnectionStrategy(const std::vector<ServerEntry>& servers,
                                                           boost::shared_ptr<ILock> lock, uint8_t numServers,
                                                           uint8_t skip)
    // A cycle of 0 servers has no meaning; it behaves as a cycle of one.
    : ConnectionStrategy(servers, std::move(lock)), m_numServers(numServers ? numServers : 1), m_skip(skip),
      m_current(skip)
{
}

ServerChoice RoundRobinConnectionStrategy::next()
{
    ScopedLock guard(m_lock);
    const size_t count = m_servers.size();
    if (count == 0)
        return ServerChoice::failure(Error(13, "No servers"));

    const size_t index = std::min(count - 1, static_cast<size_t>(m_current));
    // Position within the cycle, kept non-negative even when the byte
    // arithmetic below has wrapped the position under skip.
    const int cycle = m_numServers;
    const int step = ((m_current + 1 - m_skip) % cycle + cycle) % cycle;
    const int candidate = (m_skip + step) % 256;
    // The cycle restarts only once the candidate passes the server count,
    // which is why the last server is chosen twice in a row.
    m_current = static_cast<size_t>(candidate) > count ? m_skip : static_cast<uint8_t>(candidate);
    return ServerChoice::success(m_servers[index]);
}

ServerChoice RoundRobinConnectionStrategy::forReconnect(const ServerEntry&) { return next(); }

} // namespace Avemo
