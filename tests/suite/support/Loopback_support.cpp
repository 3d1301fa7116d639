/*
 * Builds loopback sockets for tests on plain POSIX calls. fillAddress leaves the port at zero, so
 * every bind gets a port the kernel picks, and boundPort reads that port back. Each socket lives
 * in a ScopedFd, so a failed step closes what was opened and leaves an invalid descriptor.
 * waitReadable bounds every wait with poll, both in accept and in the stamp probe.
 */
#include "suite/support/Loopback.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KestrunTest {

namespace {

socklen_t fillAddress(const std::string& text, sockaddr_storage& storage)
{
    std::memset(&storage, 0, sizeof storage);
    if (text.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    return sizeof(sockaddr_in);
}

uint16_t boundPort(int fd)
{
    sockaddr_storage storage;
    socklen_t length = sizeof storage;
    // Returns 0 when the socket's own address can't be read; otherwise it returns the port the
    // kernel chose at bind.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

} // namespace

ScopedFd::~ScopedFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept
{
    // Without this check, a move into itself would close the descriptor and then keep it.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

int ScopedFd::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

LoopbackListener::LoopbackListener(const std::string& address, int backlog)
{
    sockaddr_storage storage;
    const socklen_t length = fillAddress(address, storage);
    // Any early return below closes this local descriptor and leaves m_fd invalid, so valid() is
    // false and port() stays 0.
    ScopedFd fd(::socket(storage.ss_family, SOCK_STREAM, 0));
    if (!fd)
        return;
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), backlog) != 0)
        return;
    m_port = boundPort(fd.get());
    m_fd = std::move(fd);
}

ScopedFd LoopbackListener::accept(int timeoutMillis)
{
    // Polling first bounds the wait; an accept that still fails gives -1, which is an invalid
    // ScopedFd too.
    if (!waitReadable(m_fd.get(), timeoutMillis))
        return ScopedFd();
    return ScopedFd(::accept(m_fd.get(), nullptr, nullptr));
}

namespace {
// A socket of the given type bound to an ephemeral port of 127.0.0.1.
ScopedFd boundLoopback(int type, uint16_t& port)
{
    sockaddr_storage storage;
    const socklen_t length = fillAddress("127.0.0.1", storage);
    ScopedFd fd(::socket(AF_INET, type, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
        return ScopedFd();
    port = boundPort(fd.get());
    return fd;
}
} // namespace

// boundLoopback writes m_port while m_fd is being made. m_port is declared first, so its default
// initializer has already run and doesn't reset the port to 0.
LoopbackUdp::LoopbackUdp() : m_fd(boundLoopback(SOCK_DGRAM, m_port)) {}

ClosedLoopbackPort::ClosedLoopbackPort() : m_fd(boundLoopback(SOCK_STREAM, m_port)) {}

bool waitReadable(int fd, int timeoutMillis)
{
    pollfd entry{fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both give false.
    return ::poll(&entry, 1, timeoutMillis) > 0;
}

bool waitForKernelStamps()
{
    uint16_t port = 0;
    ScopedFd probe = boundLoopback(SOCK_DGRAM, port);
    const int one = 1;
    if (!probe || ::setsockopt(probe.get(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0)
        return false;
    sockaddr_storage self;
    const socklen_t length = fillAddress("127.0.0.1", self);
    // fillAddress left the port at 0; aiming at the probe's own port makes it send to itself.
    reinterpret_cast<sockaddr_in&>(self).sin_port = htons(port);
    for (int i = 0; i < 100; ++i) {
        char byte = 0;
        if (::sendto(probe.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&self), length) != 1 ||
            !waitReadable(probe.get(), 1000))
            return false;
        // Read 20 ms after it came: a datagram that came unstamped is
        // stamped by the read itself.
        ::usleep(20000);
        iovec part{&byte, 1};
        alignas(cmsghdr) unsigned char control[64];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(probe.get(), &message, 0) != 1)
            return false;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            timespec stamp{};
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const long long ageMicros = (now.tv_sec - stamp.tv_sec) * 1000000LL + (now.tv_nsec - stamp.tv_nsec) / 1000;
            // The read comes 20 ms after arrival, so a stamp made on arrival is about 20 ms old
            // and one made by the read is near 0. Example: now 5.001 s and stamp 4.980 s give
            // 1,000,000 + (1,000,000 - 980,000,000) / 1000 = 21,000 µs, so stamping is on.
            if (ageMicros >= 15000)
                return true;
        }
    }
    return false;
}

std::string peerAddressOf(int fd)
{
    sockaddr_storage storage;
    socklen_t length = sizeof storage;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return std::string();
    char text[NI_MAXHOST] = {};
    // NI_NUMERICHOST gives the address digits without a name lookup.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::string();
    return text;
}

} // namespace KestrunTest
