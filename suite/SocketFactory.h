/*
 * Declares the factory for TCP and UDP sockets, sockets around an existing descriptor, name
 * resolvers, and the local interface towards a host.
 */
#pragma once
#include "suite/ISocketFactory.h"

namespace Avemo {

// Makes the POSIX sockets and resolver; every socket gets its own system
// call table.
class SocketFactory : public ISocketFactory {
public:
    boost::shared_ptr<ISocket> createSocket(const boost::shared_ptr<ResolvedAddresses>& addresses, uint16_t port,
                                            uint8_t timeoutSeconds, int sendBufferSize,
                                            int receiveBufferSize) override;
    boost::shared_ptr<ISocket> createUdpSocket(const boost::shared_ptr<ResolvedAddresses>& addresses, uint16_t port,
                                               uint8_t timeoutSeconds) override;
    boost::shared_ptr<ISocket> createSocketFromDescriptor(int descriptor) override;
    boost::shared_ptr<INameResolver> createNameResolver() override;
    // Resolves the host and opens a UDP socket with a three-second time-out; a failed open gives
    // an empty InterfaceInfo.
    InterfaceInfo interfaceInfoFor(const std::string& host, uint16_t port) override;
};

} // namespace Avemo
