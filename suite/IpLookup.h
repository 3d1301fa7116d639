#pragma once
// The client's public address as a test server reports it: "GETIP" over a
// socket of its own, answered by "YOURIP <address>".
#include "suite/ISocket.h"
#include "suite/ISocketFactory.h"
#include "suite/ResolvedAddresses.h"
#include "suite/config/NetworkInfo.h"
#include "suite/config/ServerEntry.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace Avemo {

// The address of a decoded "YOURIP <address>" reply. The text is split at
// blanks and line feeds without merging adjacent separators, so a reply with
// two blanks before the address has none. False when there is no address.
bool parseAddressReply(const std::string& text, std::string& address);

class IpLookup {
public:
    // Opens a socket of its own to the entry's port (10 s time-out, system
    // buffer sizes); an open failure is logged and leaves no socket.
    IpLookup(const boost::shared_ptr<ResolvedAddresses>& addresses, const ServerEntry& entry,
             boost::shared_ptr<ISocketFactory> socketFactory);
    // Over a connection that speaks letter rotation with that key (0: plain).
    IpLookup(boost::shared_ptr<ISocket> socket, boost::shared_ptr<ISocketFactory> socketFactory, uint8_t rotationKey);
    virtual ~IpLookup() = default;

    // The local side of the socket and, when the server answers, the public
    // address; an empty record without a usable socket.
    NetworkInfo lookup();

private:
    boost::shared_ptr<ISocket> m_socket;
    boost::shared_ptr<ISocketFactory> m_socketFactory;
    uint8_t m_rotationKey;
};

} // namespace Avemo
