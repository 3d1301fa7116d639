#pragma once
#include "suite/ConnectionStrategy.h"

#include <cstdint>

namespace Avemo {

// Cycles through the test servers from skip on. With numServers above the
// server count the last server comes twice before the cycle restarts
// (0, 1, 2, 2, 0, ... for three); with numServers 1 it is always the server
// at skip, or the last one when skip lies at or beyond the last server.
class RoundRobinConnectionStrategy : public ConnectionStrategy {
public:
    RoundRobinConnectionStrategy(const std::vector<ServerEntry>& servers, boost::shared_ptr<ILock> lock,
                                 uint8_t numServers, uint8_t skip);

    ServerChoice next() override;
    // The previous server plays no part: a replacement takes the next in turn.
    ServerChoice forReconnect(const ServerEntry& previous) override;

private:
    size_t m_numServers;
    size_t m_skip;
    // Not kept in a byte: with more servers than a byte counts it may pass 255.
    size_t m_current;
};

} // namespace Avemo
