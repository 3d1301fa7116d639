#include "suite/SocketFactory.h"

#include "suite/posix/NameResolver.h"
#include "suite/posix/Socket.h"
#include "suite/posix/SocketApi.h"
#include "suite/posix/UDPSocket.h"

#include <boost/make_shared.hpp>

namespace Avemo {

boost::shared_ptr<ISocket> SocketFactory::createSocket(const boost::shared_ptr<ResolvedAddresses>& addresses,
                                                       uint16_t port, uint8_t timeoutSeconds, int sendBufferSize,
                                                       int receiveBufferSize)
{
    return boost::make_shared<Posix::Socket>(boost::make_shared<Posix::SocketApi>(), addresses, port, timeoutSeconds,
                                             sendBufferSize, receiveBufferSize);
}

boost::shared_ptr<ISocket> SocketFactory::createUdpSocket(const boost::shared_ptr<ResolvedAddresses>& addresses,
                                                          uint16_t port, uint8_t timeoutSeconds)
{
    return boost::make_shared<Posix::UDPSocket>(boost::make_shared<Posix::SocketApi>(), addresses, port,
                                                timeoutSeconds);
}

boost::shared_ptr<ISocket> SocketFactory::createSocketFromDescriptor(int descriptor)
{
    return boost::make_shared<Posix::Socket>(boost::make_shared<Posix::SocketApi>(), descriptor);
}

boost::shared_ptr<INameResolver> SocketFactory::createNameResolver() { return boost::make_shared<Posix::NameResolver>(); }

InterfaceInfo SocketFactory::interfaceInfoFor(const std::string& host, uint16_t port)
{
    Posix::NameResolver resolver;
    Posix::UDPSocket socket(boost::make_shared<Posix::SocketApi>(), resolver.resolve(host), port, 3);
    // A host that does not resolve has no route to ask about: the failed open
    // has said why, and the answer is three empty texts.
    if (!socket.open().ok)
        return InterfaceInfo();
    // Connecting the UDP socket selects the route; nothing is sent.
    return socket.interfaceInfo();
}

} // namespace Avemo
