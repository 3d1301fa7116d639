/*
 * Hands out one SuiteServer per host name, creating it on first lookup and returning the stored
 * one afterwards; each new server gets its own lock and name resolver from the factories.
 */
#include "suite/ResolverCache.h"

#include "suite/ScopedLock.h"

#include <boost/make_shared.hpp>

namespace Avemo {

ResolverCache::ResolverCache(boost::shared_ptr<IThreadFactory> threadFactory,
                             boost::shared_ptr<ISocketFactory> socketFactory, const BindSetting& binding)
    : m_threadFactory(std::move(threadFactory)), m_socketFactory(std::move(socketFactory)), m_binding(binding),
      m_lock(m_threadFactory ? m_threadFactory->createLock() : nullptr)
{
}

boost::shared_ptr<SuiteServer> ResolverCache::lookup(const ServerEntry& entry)
{
    // The lock spans both the search and the insert, so two concurrent lookups of a new host make
    // only one server.
    ScopedLock guard(m_lock);
    auto found = m_servers.find(entry.host);
    if (found != m_servers.end())
        return found->second;
    auto server = boost::make_shared<SuiteServer>(m_threadFactory ? m_threadFactory->createLock() : nullptr,
                                                  m_socketFactory,
                                                  m_socketFactory ? m_socketFactory->createNameResolver() : nullptr,
                                                  entry, m_binding);
    m_servers.emplace(entry.host, server);
    return server;
}

} // namespace Avemo
