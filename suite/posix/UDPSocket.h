#pragma once
#include "suite/posix/Socket.h"

#include <sys/socket.h>

namespace Avemo::Posix {

// A UDP endpoint: open creates the descriptor and stores the destination
// that every write goes to. Nothing is connected, so reads take datagrams
// from any address and port, and a port that refused an earlier datagram
// fails no later read or write. No time-outs are set: a read blocks until a
// datagram arrives or close() is called from another thread.
class UDPSocket : public Socket {
public:
    UDPSocket(boost::shared_ptr<SocketApi> socketApi, boost::shared_ptr<ResolvedAddresses> addresses, uint16_t port,
              uint8_t timeoutSeconds);

    using Socket::read;
    using Socket::write;

    Outcome<int> open() override;
    Outcome<int> read(void* buffer, size_t length, bool eagainIsZero, bool useFlags) override;
    Outcome<int> write(const void* buffer, size_t length, bool eagainIsZero, bool useFlags) override;

private:
    sockaddr_storage m_destination{};
    socklen_t m_destinationLength = sizeof(sockaddr_storage);
};

} // namespace Avemo::Posix
