#pragma once
#include "suite/INameResolver.h"
#include "suite/ISocket.h"
#include "suite/InterfaceInfo.h"
#include "suite/ResolvedAddresses.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace Avemo {

// Makes sockets and resolvers. The operations do not fail; errors show at
// open() or resolve().
class ISocketFactory {
public:
    // A TCP socket towards the list's current entry. A buffer size below 0
    // leaves the system default; a time-out of 0 means 3 seconds.
    virtual boost::shared_ptr<ISocket> createSocket(const boost::shared_ptr<ResolvedAddresses>& addresses,
                                                    uint16_t port, uint8_t timeoutSeconds, int sendBufferSize,
                                                    int receiveBufferSize) = 0;
    virtual boost::shared_ptr<ISocket> createUdpSocket(const boost::shared_ptr<ResolvedAddresses>& addresses,
                                                       uint16_t port, uint8_t timeoutSeconds) = 0;
    // A TCP socket around an already connected descriptor, which it then owns.
    virtual boost::shared_ptr<ISocket> createSocketFromDescriptor(int descriptor) = 0;
    virtual boost::shared_ptr<INameResolver> createNameResolver() = 0;
    // Which local address and interface the system would use to reach the
    // host; three empty texts when it cannot tell. Sends nothing.
    virtual InterfaceInfo interfaceInfoFor(const std::string& host, uint16_t port) = 0;

    virtual ~ISocketFactory() = default;
};

} // namespace Avemo
