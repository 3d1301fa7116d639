#pragma once
// One SuiteServer per host name for the life of a suite, shared by the
// connection resolvers of all its stages, so that each host is resolved once.
#include "suite/BindSetting.h"
#include "suite/ISocketFactory.h"
#include "suite/SuiteServer.h"
#include "suite/Threading.h"
#include "suite/config/ServerEntry.h"

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>

namespace Avemo {

class ResolverCache {
public:
    // binding: the suite's, for the address probes of its servers.
    ResolverCache(boost::shared_ptr<IThreadFactory> threadFactory, boost::shared_ptr<ISocketFactory> socketFactory,
                  const BindSetting& binding);

    // The SuiteServer of the entry's host, made on first use. Entries that
    // share a host share it, whatever their ports.
    boost::shared_ptr<SuiteServer> lookup(const ServerEntry& entry);

private:
    boost::shared_ptr<IThreadFactory> m_threadFactory;
    boost::shared_ptr<ISocketFactory> m_socketFactory;
    BindSetting m_binding;
    boost::shared_ptr<ILock> m_lock;
    std::map<std::string, boost::shared_ptr<SuiteServer>> m_servers;
};

} // namespace Avemo
