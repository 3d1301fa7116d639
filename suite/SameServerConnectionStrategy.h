#pragma once
#include "suite/ConnectionStrategy.h"

namespace Avemo {

// A replacement connection goes back to the server of the one it replaces;
// it can choose nothing for a fresh connection.
class SameServerConnectionStrategy : public ConnectionStrategy {
public:
    SameServerConnectionStrategy(const std::vector<ServerEntry>& servers, boost::shared_ptr<ILock> lock);

    ServerChoice next() override;
    ServerChoice forReconnect(const ServerEntry& previous) override;
};

} // namespace Avemo
