#pragma once
// Binds a new socket to the source the options ask for, before it connects:
// an interface by name (SO_BINDTODEVICE, or that interface's IPv4 address
// when binding to the device is refused) or a numeric address. Every socket
// of the client that opens its own connection binds through this.
#include "suite/BindSetting.h"
#include "suite/Outcome.h"
#include "suite/posix/SocketApi.h"

namespace Avemo::Posix {

// Success with 0 when bound or when there is nothing to bind; failure (Error
// 25 for an address that is no address, else the system error, its message
// naming the interface or address: "interface eth9: No such device")
// otherwise.
Outcome<int> bindSocketSource(SocketApi& api, int fd, const BindSetting& binding);

// Why a new socket cannot take the binding, as bindSocketSource words it;
// empty when a socket made to find out took it.
std::string sourceBindingProblem(const BindSetting& binding);

} // namespace Avemo::Posix
