#pragma once
// Which test server a new connection of a stage goes to. Called from the
// stage's worker threads; each strategy serialises its choices with its lock.
#include "suite/Error.h"
#include "suite/Threading.h"
#include "suite/config/ServerEntry.h"

#include <boost/shared_ptr.hpp>
#include <vector>

namespace Avemo {

struct ServerChoice {
    bool ok = false;
    ServerEntry server;
    Error error;

    static ServerChoice success(const ServerEntry& server) { return ServerChoice{true, server, Error()}; }
    static ServerChoice failure(const Error& error) { return ServerChoice{false, ServerEntry(), error}; }
};

class ConnectionStrategy {
public:
    ConnectionStrategy(const std::vector<ServerEntry>& servers, boost::shared_ptr<ILock> lock);
    virtual ~ConnectionStrategy() = default;

    // The server for a new connection.
    virtual ServerChoice next() = 0;
    // The server for a connection that replaces one to previous.
    virtual ServerChoice forReconnect(const ServerEntry& previous) = 0;

    void setServers(const ServerEntry& server);
    void setServers(const std::vector<ServerEntry>& servers);

protected:
    std::vector<ServerEntry> m_servers;
    boost::shared_ptr<ILock> m_lock;
};

} // namespace Avemo
