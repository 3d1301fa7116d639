#pragma once
#include "suite/ISocket.h"
#include "suite/ResolvedAddresses.h"
#include "suite/posix/SocketApi.h"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace Avemo::Posix {

// A TCP connection: binds to an optional source, connects without blocking
// up to the time-out, then reads and writes blocking with receive and send
// time-outs equal to the network time-out.
//
// Stopping from another thread: close() marks the socket closing, shuts the
// connection down, which wakes a call blocked in it at once, and closes the
// descriptor only when no call on it is still in flight. The descriptor
// number can thus never be reused under a worker that still holds it.
class Socket : public ISocket {
public:
    Socket(boost::shared_ptr<SocketApi> socketApi, boost::shared_ptr<ResolvedAddresses> addresses, uint16_t port,
           uint8_t timeoutSeconds, int sendBufferSize, int receiveBufferSize);
    // Around an already connected descriptor, which the socket then owns; it
    // has no address list, port or time-outs of its own.
    Socket(boost::shared_ptr<SocketApi> socketApi, int descriptor);
    ~Socket() override;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    using ISocket::read;
    using ISocket::write;

    std::string peerAddressText() override;
    uint16_t port() override;
    bool isOpen() override;
    bool isConnected() override;
    Outcome<int> open() override;
    Outcome<int> read(void* buffer, size_t length, bool eagainIsZero, bool useFlags) override;
    Outcome<int> write(const void* buffer, size_t length, bool eagainIsZero, bool useFlags) override;
    int64_t receiveTimeoutMicros() override;
    Outcome<int> readWithin(void* buffer, size_t length, int64_t timeoutMicros) override;
    Outcome<int> readArrived(void* buffer, size_t length) override;
    int64_t transferredBytes(bool incoming) override;
    bool stampArrivals() override;
    int64_t latestArrivalAgeMicros() override;
    TransferCount transferCount(bool incoming) override;
    InputWait awaitInput(int64_t timeoutMicros) override;
    InterfaceInfo interfaceInfo() override;
    void close() override;
    int descriptor() override;

    // Acts for SO_SNDBUF and SO_RCVBUF with a size of 0 or more only;
    // returns setsockopt's result, or 0 when it did nothing.
    virtual int setBufferSize(int descriptor, int option, int size);

    bool setBlocking(bool blocking);
    bool isWsl() const { return m_wsl.load(std::memory_order_relaxed); }

protected:
    // Marks a call on the descriptor as in flight; false once closing, and
    // the call must then not touch the descriptor.
    bool enterCall();
    void leaveCall();
    // Scope of one call on the descriptor; false when the socket is closing.
    class InFlight {
    public:
        explicit InFlight(Socket& socket) : m_socket(socket), m_entered(socket.enterCall()) {}
        ~InFlight()
        {
            if (m_entered)
                m_socket.leaveCall();
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        Socket& m_socket;
        bool m_entered;
    };

    // The checks and the descriptor creation that TCP and UDP share.
    Outcome<int> beginOpen(int type, int protocol, bool logSocketError);
    Outcome<int> connect();
    Outcome<int> bindSource(int fd);
    uint8_t effectiveTimeout() const { return m_timeout == 0 ? 3 : m_timeout; }
    bool closing() const { return m_closing.load(); }
    Error notOpenError(const char* message) const;
    // open() after close() is refused: the socket is not reused.
    static Error closedSocketError();
    // One call moves at most INT_MAX bytes, so that the count always fits.
    static size_t capLength(size_t length);

    boost::shared_ptr<SocketApi> m_socketApi;
    boost::shared_ptr<ResolvedAddresses> m_addresses;
    uint16_t m_port = 0;
    std::atomic<int> m_descriptor{-1};
    uint8_t m_timeout = 0;
    int m_sendBufferSize = -1;
    int m_receiveBufferSize = -1;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_wsl{false};
    // Set once open() has put the receive and send time-outs in place.
    std::atomic<bool> m_timeoutsSet{false};
    // Reads take the kernel's arrival stamp (stampArrivals).
    std::atomic<bool> m_stampArrivals{false};
    // The latest stamped read's arrival, monotonic microseconds; -1 before
    // one. Written and read by the reading thread.
    int64_t m_arrivalMicros = -1;

    // One receive: recv, or through recvmsg with the arrival stamped.
    ssize_t receive(int fd, void* buffer, size_t length, int flags, sockaddr* from = nullptr,
                    socklen_t* fromLength = nullptr);

private:
    void releaseDescriptor();
    // One blocking send or receive, call(extraFlags); the result and errno
    // are those of its last attempt. One that fails with EINTR (a signal,
    // or the process stopped and continued) goes on until the deadline that
    // its time-out set when it began; without time-outs it just goes on.
    template <typename Transfer>
    ssize_t transfer(int fd, short events, Transfer call);
    // Waits (poll) until the descriptor is ready or the deadline passes,
    // then makes one call that does not block; EINTR is retried with what
    // is left, and EAGAIN at the deadline is the time-out.
    template <typename Transfer>
    ssize_t transferBy(int fd, short events, int64_t deadlineMicros, Transfer call);
    // The outcome of one send or receive that returned n. EAGAIN from a call
    // bounded by timeoutMicros (-1: none) is reported as that time-out.
    Outcome<int> transferOutcome(ssize_t n, bool eagainIsZero, bool receiving, int64_t timeoutMicros);

    // Calls in flight on the descriptor, with the top bit set once close()
    // was asked for; whoever brings it to "closing, none in flight" closes.
    static constexpr uint32_t CloseRequested = 0x80000000u;
    std::atomic<uint32_t> m_users{0};
};

// True for a kernel release of the Windows subsystem for Linux, where
// MSG_TRUNC on TCP reads is not to be used.
bool isWslRelease(const char* release);

} // namespace Avemo::Posix
