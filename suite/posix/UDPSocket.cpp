#include "suite/posix/UDPSocket.h"

#include "suite/Logger.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>

namespace Avemo::Posix {

UDPSocket::UDPSocket(boost::shared_ptr<SocketApi> socketApi, boost::shared_ptr<ResolvedAddresses> addresses,
                     uint16_t port, uint8_t timeoutSeconds)
    : Socket(std::move(socketApi), std::move(addresses), port, timeoutSeconds, -1, -1)
{
}

Outcome<int> UDPSocket::open()
{
    InFlight call(*this);
    if (!call)
        return Outcome<int>::failure(closedSocketError());
    Outcome<int> begun = beginOpen(SOCK_DGRAM, IPPROTO_UDP, true);
    if (!begun.ok)
        return begun;
    m_destination = m_addresses->currentSockaddr(m_port);
    m_destinationLength = m_addresses->current()->ai_addrlen;
    // Nothing is connected: the socket takes datagrams from any address and
    // port, since a server may answer from another of its addresses (one
    // that listens on all of them answers from the route's own) or from
    // another port. What a datagram says decides whether it is an echo of
    // one this client sent (LossEchoCheck), not where it came from.
    return Outcome<int>::success(0);
}

Outcome<int> UDPSocket::read(void* buffer, size_t length, bool eagainIsZero, bool)
{
    InFlight call(*this);
    if (!call || m_descriptor.load() < 0)
        return Outcome<int>::failure(notOpenError("Cannot read from uninitialized socket."));
    // From any source; the sender's address is not kept.
    sockaddr_storage from;
    socklen_t fromLength;
    ssize_t n;
    // No time-out here: a read interrupted by a signal just goes on.
    do {
        fromLength = sizeof from;
        n = receive(m_descriptor.load(std::memory_order_relaxed), buffer, capLength(length), 0,
                    reinterpret_cast<sockaddr*>(&from), &fromLength);
    } while (n < 0 && errno == EINTR);
    if (n >= 0)
        return Outcome<int>::success(static_cast<int>(n));
    const int err = errno;
    if (err == EAGAIN && eagainIsZero) {
        AVEMO_LOG(LogWarning, "Received EAGAIN, not counting as error.");
        return Outcome<int>::success(0);
    }
    AVEMO_LOG(LogWarning, "recvfrom failed: %s", std::strerror(err));
    return Outcome<int>::failure(Error::fromErrno(err));
}

Outcome<int> UDPSocket::write(const void* buffer, size_t length, bool eagainIsZero, bool)
{
    InFlight call(*this);
    if (!call || m_descriptor.load() < 0)
        return Outcome<int>::failure(notOpenError("Cannot write to uninitialized socket."));
    ssize_t n;
    do
        n = m_socketApi->sendto(m_descriptor.load(std::memory_order_relaxed), buffer, capLength(length), 0,
                                reinterpret_cast<const sockaddr*>(&m_destination), m_destinationLength);
    while (n < 0 && errno == EINTR);
    if (n >= 0)
        return Outcome<int>::success(static_cast<int>(n));
    const int err = errno;
    if (err == EAGAIN && eagainIsZero) {
        AVEMO_LOG(LogWarning, "Received EAGAIN, not counting as error.");
        return Outcome<int>::success(0);
    }
    AVEMO_LOG(LogWarning, "sendto failed: %s", std::strerror(err));
    return Outcome<int>::failure(Error::fromErrno(err));
}

} // namespace Avemo::Posix
