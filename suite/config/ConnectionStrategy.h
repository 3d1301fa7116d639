#pragma once
// How a stage's configuration says each kind of new connection picks its
// server. These are read-only descriptions, shared between copies of a
// stage configuration; the engine builds the working strategies from them.
#include "suite/config/ConnectionScope.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>

namespace Avemo::Config {

class ConnectionStrategy {
public:
    enum Type : int32_t { Lookup = 0, SingleServer = 1, RoundRobin = 2, SameServer = 3 };

    explicit ConnectionStrategy(int32_t type) : type(type) {}
    virtual ~ConnectionStrategy() = default;

    int32_t type;
};

// Use whatever is configured for another scope.
class LookupConnectionStrategy : public ConnectionStrategy {
public:
    explicit LookupConnectionStrategy(ConnectionScope scope) : ConnectionStrategy(Lookup), scope(scope) {}
    ConnectionScope scope;
};

// Always the first test server.
class SingleServerConnectionStrategy : public ConnectionStrategy {
public:
    SingleServerConnectionStrategy() : ConnectionStrategy(SingleServer) {}
};

class RoundRobinConnectionStrategy : public ConnectionStrategy {
public:
    RoundRobinConnectionStrategy(uint8_t numServers, uint8_t skip)
        : ConnectionStrategy(RoundRobin), numServers(numServers), skip(skip)
    {
    }
    uint8_t numServers;
    uint8_t skip;
};

// The server of the connection being replaced; for the reconnect scope only.
class SameServerConnectionStrategy : public ConnectionStrategy {
public:
    SameServerConnectionStrategy() : ConnectionStrategy(SameServer) {}
};

using ConnectionStrategyMap = std::map<ConnectionScope, boost::shared_ptr<ConnectionStrategy>>;

// One single-server strategy shared by all three scopes.
ConnectionStrategyMap defaultConnectionStrategies();

} // namespace Avemo::Config
