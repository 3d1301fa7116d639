/*
 * A strategy that only reconnects: next() always fails with error 16 whatever servers it holds,
 * and forReconnect() returns the previous entry as it is.
 */
#include "suite/SameServerConnectionStrategy.h"

#include "suite/ScopedLock.h"

namespace Avemo {

SameServerConnectionStrategy::SameServerConnectionStrategy(const std::vector<ServerEntry>& servers,
                                                           boost::shared_ptr<ILock> lock)
    : ConnectionStrategy(servers, std::move(lock))
{
}

ServerChoice SameServerConnectionStrategy::next()
{
    ScopedLock guard(m_lock);
    return ServerChoice::failure(Error(16, "SameServerConnectionStrategy may only be used to reconnect"));
}

// The server list is never consulted here.
ServerChoice SameServerConnectionStrategy::forReconnect(const ServerEntry& previous)
{
    ScopedLock guard(m_lock);
    return ServerChoice::success(previous);
}

} // namespace Avemo
