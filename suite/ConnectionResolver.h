#pragma once
// Gives each new connection of a stage its server and its opened socket: the
// strategy picks the server, the suite's resolver cache knows its addresses,
// and the socket gets the stage's time-out, buffers and transfer flags and
// the suite's source binding. Failures come back as values; nothing throws
// or logs here. Called from several worker threads at once: it only holds
// copies and pointers that it never changes.
#include "suite/ConnectionStrategy.h"
#include "suite/ISocket.h"
#include "suite/ISocketFactory.h"
#include "suite/Outcome.h"
#include "suite/ResolverCache.h"
#include "suite/SuiteServer.h"
#include "suite/config/Stage.h"
#include "suite/config/Suite.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace Avemo {

struct OpenedConnection {
    bool ok = false;
    boost::shared_ptr<ISocket> socket;
    boost::shared_ptr<SuiteServer> server;
    ServerEntry entry; // the server the strategy chose for this connection
    Error error;
};

class ConnectionResolver {
public:
    ConnectionResolver(boost::shared_ptr<ResolverCache> cache, const Config::Suite& suiteConfig,
                       const Config::Stage& stageConfig, boost::shared_ptr<ISocketFactory> socketFactory,
                       boost::shared_ptr<ConnectionStrategy> strategy);

    // extraTransferFlags: set on this socket beside the stage's own flags.
    OpenedConnection openTcp(uint8_t extraTransferFlags = 0);
    OpenedConnection openUdp(uint8_t networkTimeoutSeconds);
    // Numeric address text of the server the strategy chooses.
    Outcome<std::string> resolve();

    void setServers(const ServerEntry& server);
    void setServers(const std::vector<ServerEntry>& servers);

    const boost::shared_ptr<ConnectionStrategy>& strategy() const { return m_strategy; }

private:
    struct Target {
        bool ok = false;
        ServerEntry server;
        boost::shared_ptr<SuiteServer> suiteServer;
        boost::shared_ptr<ResolvedAddresses> addresses;
        Error error;
    };
    // The chosen server with its resolved addresses.
    Target chooseServer();
    // The same, with an address left to connect to.
    Target chooseServerToConnect();
    static Error resolutionError(SuiteServer& server);
    OpenedConnection open(const Target& target, const boost::shared_ptr<ISocket>& socket, const char* openFailure,
                          uint8_t extraTransferFlags);

    boost::shared_ptr<ResolverCache> m_cache;
    Config::Suite m_suiteConfig;
    Config::Stage m_stageConfig;
    boost::shared_ptr<ISocketFactory> m_socketFactory;
    boost::shared_ptr<ConnectionStrategy> m_strategy;
};

} // namespace Avemo
