#pragma once
#include "suite/INameResolver.h"

namespace Avemo::Posix {

// Resolves with getaddrinfo (all addresses, only of configured families,
// stream sockets over TCP) and logs every address it found.
class NameResolver : public INameResolver {
public:
    boost::shared_ptr<ResolvedAddresses> resolve(const std::string& host) override;
};

} // namespace Avemo::Posix
