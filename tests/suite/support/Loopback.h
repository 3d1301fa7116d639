#pragma once
// Loopback endpoints for socket tests. Everything here binds to 127.0.0.1
// or ::1 only.
#include <cstdint>
#include <string>

namespace KestrunTest {

// Owns one descriptor; closes it on destruction.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : m_fd(fd) {}
    ~ScopedFd();
    ScopedFd(ScopedFd&& other) noexcept : m_fd(other.release()) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept;
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;

    int get() const { return m_fd; }
    int release();
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

// A TCP listener on an ephemeral port of a loopback address.
class LoopbackListener {
public:
    explicit LoopbackListener(const std::string& address = "127.0.0.1", int backlog = 16);

    bool valid() const { return static_cast<bool>(m_fd); }
    uint16_t port() const { return m_port; }
    int fd() const { return m_fd.get(); }
    // The next connection, or an invalid ScopedFd after the bound.
    ScopedFd accept(int timeoutMillis = 5000);

private:
    ScopedFd m_fd;
    uint16_t m_port = 0;
};

// A UDP socket bound to an ephemeral port of 127.0.0.1.
class LoopbackUdp {
public:
    LoopbackUdp();
    uint16_t port() const { return m_port; }
    int fd() const { return m_fd.get(); }

private:
    uint16_t m_port = 0; // filled while m_fd is made, so declared first
    ScopedFd m_fd;
};

// A port of 127.0.0.1 on which nothing listens: held bound, never listened
// on, so that a connection to it is refused for as long as this lives.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    uint16_t port() const { return m_port; }

private:
    uint16_t m_port = 0; // filled while m_fd is made, so declared first
    ScopedFd m_fd;
};

// Waits until the descriptor is readable; false after the bound.
bool waitReadable(int fd, int timeoutMillis);

// The kernel turns its receive stamps on a moment after the first socket
// asks for them (from a work queue), and what arrives before comes
// unstamped. Asks on a socket of its own and waits until a datagram to
// itself comes stamped; false when none did within a second.
bool waitForKernelStamps();

// The numeric text of the peer of a connected descriptor.
std::string peerAddressOf(int fd);

} // namespace KestrunTest
