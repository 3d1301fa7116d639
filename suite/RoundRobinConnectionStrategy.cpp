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

    const size_t index = std::min(count - 1, m_current);
    // The position never falls below skip, so the step is never negative.
    // The candidate is not wrapped to a byte: a skip near 255 would wrap it
    // to the first servers, while skip at or beyond the last server must
    // keep choosing the last one.
    const size_t step = (m_current + 1 - m_skip) % m_numServers;
    const size_t candidate = m_skip + step;
    // The cycle restarts only once the candidate passes the server count,
    // which is why the last server is chosen twice in a row.
    m_current = candidate > count ? m_skip : candidate;
    return ServerChoice::success(m_servers[index]);
}

ServerChoice RoundRobinConnectionStrategy::forReconnect(const ServerEntry&) { return next(); }

} // namespace Avemo
