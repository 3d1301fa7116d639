/*
 * Opens, drives and stops a TCP connection whose descriptor may be closed from another thread.
 * open() goes through beginOpen (closing checks, socket creation, source bind), sets options,
 * connects without blocking under a poll bounded by the time-out, then returns to blocking mode
 * with equal receive and send time-outs. Reads and writes pass through transfer or transferBy,
 * which retry interrupted calls against a deadline, and transferOutcome turns the count and errno
 * into an Outcome. Public calls on the descriptor hold an InFlight guard on m_users, so close()
 * only shuts the connection down while calls are in flight, and the last one to leave closes the
 * descriptor.
 */
#include "suite/posix/Socket.h"

#include "suite/Logger.h"
#include "suite/TimeHelpers.h"
#include "suite/posix/ArrivalStamp.h"
#include "suite/posix/SourceBinding.h"
#include "suite/posix/TcpByteCount.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

namespace Avemo::Posix {

namespace {

// The time a transfer began is read before every transfer, in case it is
// interrupted: the coarse clock costs a few nanoseconds, and its few
// milliseconds of granularity are nothing beside time-outs of seconds.
int64_t coarseMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Example: 5 s and 2,500,000 ns give 5,002,500 microseconds.
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

size_t Socket::capLength(size_t length)
{
    // Example with a 64-bit size_t: 3,000,000,000 becomes 2,147,483,647, so the count a call
    // returns fits transferOutcome's int; 100 stays 100.
    return length > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : length;
}

Error Socket::closedSocketError() { return Error(17, "Failed to open socket -- socket has already been closed."); }

// A case-sensitive substring test on the uname release text; connect() uses it to set m_wsl.
bool isWslRelease(const char* release) { return std::strstr(release, "Microsoft") != nullptr; }

// Only stores settings; the descriptor stays -1 until open() creates it.
Socket::Socket(boost::shared_ptr<SocketApi> socketApi, boost::shared_ptr<ResolvedAddresses> addresses, uint16_t port,
               uint8_t timeoutSeconds, int sendBufferSize, int receiveBufferSize)
    : m_socketApi(std::move(socketApi)), m_addresses(std::move(addresses)), m_port(port), m_timeout(timeoutSeconds),
      m_sendBufferSize(sendBufferSize), m_receiveBufferSize(receiveBufferSize)
{
}

// m_timeoutsSet stays false here, so transfers on an adopted descriptor retry interrupted calls
// with no deadline, and m_timeout 0 makes effectiveTimeout 3 seconds.
Socket::Socket(boost::shared_ptr<SocketApi> socketApi, int descriptor) : m_socketApi(std::move(socketApi))
{
    m_descriptor.store(descriptor);
    m_connected.store(descriptor >= 0);
    if (descriptor >= 0)
        setBlocking(true);
}

// Qualified, so the call binds to this class's close(); the descriptor is released here only if no
// call is still in flight.
Socket::~Socket() { Socket::close(); }

// The count is raised before the bit is tested, so a concurrent close() always sees this call.
// When the bit was already set, the raise is undone through leaveCall, which releases the
// descriptor if this was the last user: 0x80000000 becomes 0x80000001, then 0x80000000 again, and
// the descriptor is closed.
bool Socket::enterCall()
{
    if (m_users.fetch_add(1) & CloseRequested) {
        leaveCall();
        return false;
    }
    return true;
}

void Socket::leaveCall()
{
    // The value after the decrement equals CloseRequested only when close was asked for and no
    // call remains: 0x80000002 leaves 0x80000001 and does nothing, while 0x80000001 leaves
    // 0x80000000 and releases.
    if (m_users.fetch_sub(1) - 1 == CloseRequested)
        releaseDescriptor();
}

void Socket::releaseDescriptor()
{
    // exchange hands the number to one thread only, so it is closed at most once and later loads
    // see -1.
    const int fd = m_descriptor.exchange(-1);
    if (fd >= 0)
        m_socketApi->close(fd);
}

std::string Socket::peerAddressText()
{
    // A socket made around a bare descriptor has no address list and yields an empty string.
    if (!m_addresses)
        return std::string();
    return m_addresses->currentAddressText().value;
}

uint16_t Socket::port() { return m_port; }

bool Socket::isOpen() { return m_descriptor.load() >= 0 && !m_closing.load(); }

bool Socket::isConnected() { return m_descriptor.load() >= 0 && m_connected.load() && !m_closing.load(); }

// Returns -1 as soon as closing starts, although the descriptor itself stays open until the last
// in-flight call leaves.
int Socket::descriptor() { return m_closing.load() ? -1 : m_descriptor.load(); }

Error Socket::notOpenError(const char* message) const
{
    Error error(20, message);
    // A socket stopped on purpose from another thread fails quietly.
    if (!closing())
        AVEMO_LOG(LogWarning, "%s", error.message().c_str());
    return error;
}

// Read-modify-write keeps the other status flags; if either fcntl fails, this logs and returns
// false, and open() then builds its error from errno.
bool Socket::setBlocking(bool blocking)
{
    const int fd = m_descriptor.load();
    const int flags = m_socketApi->fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        AVEMO_LOG(LogWarning, "Error m_socketApi->fcntl(..., F_GETFL) (%s)", std::strerror(errno));
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (m_socketApi->fcntl(fd, F_SETFL, wanted) < 0) {
        AVEMO_LOG(LogWarning, "Error m_socketApi->fcntl(..., F_SETFL) (%s)", std::strerror(errno));
        return false;
    }
    return true;
}

int Socket::setBufferSize(int descriptor, int option, int size)
{
    // A negative size, such as the -1 the buffer fields start with, leaves the kernel's default
    // and reports 0.
    if ((option != SO_SNDBUF && option != SO_RCVBUF) || size < 0)
        return 0;
    AVEMO_LOG(LogInfo, "Setting %s buffer size to %d", option == SO_RCVBUF ? "receive" : "send", size);
    return m_socketApi->setsockopt(descriptor, SOL_SOCKET, option, &size, sizeof size);
}

// The closing and already-open checks come before socket(), so no descriptor is made for a closed
// or open socket. Once stored, the descriptor stays in m_descriptor on a later failure, so a
// second open() is refused as already initialised and close() is what releases it.
Outcome<int> Socket::beginOpen(int type, int protocol, bool logSocketError)
{
    if (closing())
        return Outcome<int>::failure(closedSocketError());
    if (m_descriptor.load() >= 0) {
        Error error(17, "Failed to open socket -- socket has already been initialized.");
        AVEMO_LOG(LogWarning, "%s", error.message().c_str());
        return Outcome<int>::failure(error);
    }
    const addrinfo* destination = m_addresses ? m_addresses->current() : nullptr;
    if (!destination) {
        AVEMO_LOG(LogWarning, "Cannot open connection - no destination address.");
        return Outcome<int>::failure(Error(19, "No destination address provided"));
    }
    const int fd = m_socketApi->socket(destination->ai_family, type, protocol);
    if (fd < 0) {
        const Error error = Error::fromLastErrno();
        if (logSocketError)
            AVEMO_LOG(LogWarning, "Error opening UDP socket -- %s", error.message().c_str());
        return Outcome<int>::failure(error);
    }
    m_descriptor.store(fd);
    // close() from another thread may have come before the store; it then
    // did not see the descriptor, so stop here.
    if (closing())
        return Outcome<int>::failure(closedSocketError());
    Outcome<int> bound = bindSource(fd);
    if (!bound.ok) {
        bound.error.logWarning("Bind failed");
        return bound;
    }
    return Outcome<int>::success(0);
}

Outcome<int> Socket::open()
{
    // Held for the whole open, so a close() meanwhile only shuts the descriptor down and cannot
    // close it under the setup calls.
    InFlight call(*this);
    if (!call)
        return Outcome<int>::failure(closedSocketError());
    Outcome<int> begun = beginOpen(SOCK_STREAM, IPPROTO_TCP, false);
    if (!begun.ok)
        return begun;
    const int fd = m_descriptor.load();

    const int one = 1;
    // Only this option is fatal; the Nagle and buffer settings below just log on failure.
    if (m_socketApi->setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return Outcome<int>::failure(Error::fromLastErrno());
    if ((transferFlags() & TransferFlags::NoDelay) &&
        m_socketApi->setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        AVEMO_LOG(LogWarning, "Error setting TCP NODELAY (%s)", std::strerror(errno));
    if (setBufferSize(fd, SO_RCVBUF, m_receiveBufferSize) == -1)
        AVEMO_LOG(LogWarning, "Error setting receive buffer size (%s)", std::strerror(errno));
    if (setBufferSize(fd, SO_SNDBUF, m_sendBufferSize) == -1)
        AVEMO_LOG(LogWarning, "Error setting send buffer size (%s)", std::strerror(errno));

    // The connect runs non-blocking so that connect() can bound its wait by the time-out; blocking
    // mode is restored for reads and writes.
    if (!setBlocking(false))
        return Outcome<int>::failure(Error::fromLastErrno());
    Outcome<int> connected = connect();
    if (!connected.ok)
        return connected;
    if (!setBlocking(true))
        return Outcome<int>::failure(Error::fromLastErrno());

    // Both time-outs are effectiveTimeout seconds; with m_timeout 0 that is 3 s, after which a
    // blocking recv or send fails with EAGAIN.
    const timeval timeout{effectiveTimeout(), 0};
    if (m_socketApi->setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        const Error error = Error::fromLastErrno();
        AVEMO_LOG(LogWarning, "setsockopt rcvtimeo failed (%s)", error.message().c_str());
        return Outcome<int>::failure(error);
    }
    if (m_socketApi->setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        const Error error = Error::fromLastErrno();
        AVEMO_LOG(LogWarning, "setsockopt sndtimeo failed (%s)", error.message().c_str());
        return Outcome<int>::failure(error);
    }
    // From here transfer() measures a deadline for interrupted calls, and transferOutcome reports
    // EAGAIN as a time-out.
    m_timeoutsSet.store(true, std::memory_order_relaxed);
    // A close() that came during setup is reported even though every step succeeded.
    if (closing())
        return Outcome<int>::failure(closedSocketError());
    return Outcome<int>::success(0);
}

// Used by open() for TCP and by interfaceInfo() for a socket not yet connected. A connect that
// returns 0 at once skips the wait and marks the socket connected.
Outcome<int> Socket::connect()
{
    const int fd = m_descriptor.load();
    const addrinfo* destination = m_addresses ? m_addresses->current() : nullptr;
    if (fd < 0 || !destination)
        return Outcome<int>::failure(Error(19, "No destination address provided"));
    const sockaddr_storage address = m_addresses->currentSockaddr(m_port);

    // errno is cleared so that a failure leaving it 0 is, like EINPROGRESS, treated as a
    // connection under way and waited for.
    errno = 0;
    if (m_socketApi->connect(fd, reinterpret_cast<const sockaddr*>(&address), destination->ai_addrlen) < 0) {
        const int connectErrno = errno;
        if (connectErrno != 0 && connectErrno != EINPROGRESS) {
            const Error error = Error::fromErrno(connectErrno);
            error.logWarning("Connect failed");
            return Outcome<int>::failure(error);
        }
        // poll rather than select: a descriptor above FD_SETSIZE must not
        // overflow an fd_set. An interrupted wait goes on for what is left.
        using Clock = std::chrono::steady_clock;
        // Example: a time-out of 3 s and an EINTR after 1.2 s give a new poll of about 1800 ms; a
        // deadline already passed polls once with 0.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(effectiveTimeout());
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd entry{fd, POLLOUT, 0};
            const int ready = m_socketApi->poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
            // EINTR with no time left falls through with ready below 0 and is reported as the
            // time-out below.
            if (ready < 0 && errno == EINTR && left > 0)
                continue;
            if (ready < 0 && errno != EINTR) {
                const int pollErrno = errno;
                AVEMO_LOG(LogWarning, "Error connecting: %d - %s", pollErrno, std::strerror(pollErrno));
                return Outcome<int>::failure(Error::fromErrno(pollErrno));
            }
            if (ready <= 0) {
                AVEMO_LOG(LogWarning, "Timeout occurred in connect.");
                // The words stay; the time the connection was given follows
                // them wherever the error is described.
                return Outcome<int>::failure(Error(
                    17, "Timeout occurred in connect.",
                    Error(17, ETIMEDOUT, timedOutAfter(int64_t(effectiveTimeout()) * 1000000))));
            }
            break;
        }
        // Writability only means the attempt ended; SO_ERROR holds whether it succeeded, for
        // example ECONNREFUSED.
        int socketError = 0;
        socklen_t length = sizeof socketError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &socketError, &length) != 0) {
            const int getErrno = errno;
            AVEMO_LOG(LogWarning, "Error in getsockopt() %d - %s", getErrno, std::strerror(getErrno));
            return Outcome<int>::failure(Error::fromErrno(getErrno));
        }
        if (socketError != 0) {
            AVEMO_LOG(LogWarning, "Error in connection: %d - %s", socketError, std::strerror(socketError));
            return Outcome<int>::failure(Error::fromErrno(socketError));
        }
    }
    m_connected.store(true);
    // The kernel release is checked on each successful connect; read() leaves MSG_TRUNC off when
    // it names the Windows subsystem.
    utsname system;
    if (::uname(&system) == 0 && isWslRelease(system.release))
        m_wsl.store(true, std::memory_order_relaxed);
    return Outcome<int>::success(0);
}

Outcome<int> Socket::bindSource(int fd) { return bindSocketSource(*m_socketApi, fd, m_binding); }

// The first attempt blocks with no extra flags, bounded by SO_RCVTIMEO or SO_SNDTIMEO when set.
// The start is read before it, so time spent blocked counts: with 3 s, a start at 10,000,000 us
// and EINTR at 11,500,000 us, transferBy gets the deadline 13,000,000 us and 1.5 s remain.
template <typename Transfer>
ssize_t Socket::transfer(int fd, short events, Transfer call)
{
    const bool timed = m_timeoutsSet.load(std::memory_order_relaxed);
    const int64_t started = timed ? coarseMicros() : 0;
    ssize_t n = call(0);
    if (n >= 0 || errno != EINTR)
        return n;
    if (timed)
        return transferBy(fd, events, started + int64_t(effectiveTimeout()) * 1000000, call);
    do
        n = call(0);
    while (n < 0 && errno == EINTR);
    return n;
}

template <typename Transfer>
ssize_t Socket::transferBy(int fd, short events, int64_t deadlineMicros, Transfer call)
{
    for (;;) {
        const int64_t left = deadlineMicros - coarseMicros();
        if (left > 0) {
            pollfd entry{fd, events, 0};
            // Microseconds are rounded up to whole milliseconds, so a little time left never
            // becomes a 0 poll: 1 us polls 1 ms and 1500 us polls 2 ms. The cap keeps the int
            // argument in range.
            const int64_t millis = std::min<int64_t>((left + 999) / 1000, INT_MAX);
            const int ready = m_socketApi->poll(&entry, 1, static_cast<int>(millis));
            if (ready < 0 && errno != EINTR)
                return -1;
            // A poll time-out or EINTR goes round again; the recomputed left then decides between
            // another poll and the final non-blocking call.
            if (ready <= 0)
                continue;
        }
        // Past the deadline this still takes what arrived meanwhile (while
        // the process was stopped, say); nothing there is the time-out.
        const ssize_t n = call(MSG_DONTWAIT);
        // Returned: any count, or an error other than EINTR, except EAGAIN with time left, which
        // is a readiness that vanished and is waited for again. EAGAIN past the deadline is
        // returned for transferOutcome to report as the time-out.
        if (n >= 0 || (errno != EINTR && !(errno == EAGAIN && left > 0)))
            return n;
    }
}

Outcome<int> Socket::read(void* buffer, size_t length, bool eagainIsZero, bool useFlags)
{
    InFlight call(*this);
    if (!call || !isConnected())
        return Outcome<int>::failure(notOpenError("Cannot read from uninitialized socket."));
    // TransferFlags apply only with useFlags; MSG_TRUNC is left off under WSL.
    int flags = 0;
    if (useFlags) {
        const uint8_t transfer = transferFlags();
        if ((transfer & TransferFlags::Trunc) && !isWsl())
            flags |= MSG_TRUNC;
        if (transfer & TransferFlags::WaitAll)
            flags |= MSG_WAITALL;
    }
    const int fd = m_descriptor.load(std::memory_order_relaxed);
    const size_t count = capLength(length);
    const ssize_t n =
        transfer(fd, POLLIN, [&](int extra) { return receive(fd, buffer, count, flags | extra); });
    // Without time-outs receiveTimeoutMicros is -1, so EAGAIN is reported as a plain errno failure
    // rather than a time-out.
    return transferOutcome(n, eagainIsZero, true, receiveTimeoutMicros());
}

Outcome<int> Socket::write(const void* buffer, size_t length, bool eagainIsZero, bool useFlags)
{
    InFlight call(*this);
    if (!call || !isConnected())
        return Outcome<int>::failure(notOpenError("Cannot write to uninitialized socket."));
    // MSG_NOSIGNAL makes a send on a connection the peer closed fail with EPIPE instead of raising
    // SIGPIPE.
    int flags = MSG_NOSIGNAL;
    if (useFlags && (transferFlags() & TransferFlags::MsgMore))
        flags |= MSG_MORE;
    const int fd = m_descriptor.load(std::memory_order_relaxed);
    const size_t count = capLength(length);
    const ssize_t n =
        transfer(fd, POLLOUT, [&](int extra) { return m_socketApi->send(fd, buffer, count, flags | extra); });
    // The receive time-out serves writes too, since open() sets SO_SNDTIMEO to the same value.
    return transferOutcome(n, eagainIsZero, false, receiveTimeoutMicros());
}

int64_t Socket::receiveTimeoutMicros()
{
    // Example: the default 3 s gives 3,000,000; -1 means no time-outs were set.
    return m_timeoutsSet.load(std::memory_order_relaxed) ? int64_t(effectiveTimeout()) * 1000000 : -1;
}

int64_t Socket::transferredBytes(bool incoming) { return transferCount(incoming).bytes; }

TransferCount Socket::transferCount(bool incoming)
{
    // In flight like a read, so that a close from another thread cannot
    // release the descriptor under the call.
    InFlight call(*this);
    // A socket that is closing or unconnected gives a default TransferCount rather than an error.
    if (!call || !isConnected())
        return TransferCount();
    return tcpTransferCount(*m_socketApi, m_descriptor.load(std::memory_order_relaxed), incoming);
}

ssize_t Socket::receive(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength)
{
    // The plain path uses recvfrom only when a sender address is asked for; the stamped path goes
    // through receiveStamped with m_arrivalMicros.
    if (!m_stampArrivals.load(std::memory_order_relaxed))
        return from ? m_socketApi->recvfrom(fd, buffer, length, flags, from, fromLength)
                    : m_socketApi->recv(fd, buffer, length, flags);
    return receiveStamped(*m_socketApi, fd, buffer, length, flags, from, fromLength, m_arrivalMicros);
}

bool Socket::stampArrivals()
{
    InFlight call(*this);
    const int fd = m_descriptor.load(std::memory_order_relaxed);
    if (!call || fd < 0)
        return false;
    // Without the kernel's stamp a read is still timed when it returns,
    // not when its reader gets round to asking.
    m_stampArrivals.store(true, std::memory_order_relaxed);
    return requestArrivalStamps(*m_socketApi, fd);
}

int64_t Socket::latestArrivalAgeMicros()
{
    if (m_arrivalMicros < 0)
        return -1;
    // Clamped so that a stamp later than the current reading gives 0, not a negative age.
    return std::max<int64_t>(monotonicNowMicros() - m_arrivalMicros, 0);
}

ISocket::InputWait Socket::awaitInput(int64_t timeoutMicros)
{
    InputWait found;
    InFlight call(*this);
    const int fd = m_descriptor.load(std::memory_order_relaxed);
    if (!call || fd < 0)
        return found; // the read that follows reports it
    // One epoll instance per wait: a reply's wait, not a transfer's.
    const int watcher = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    // EPOLLRDHUP also wakes the wait when the peer shuts its side, so a closing peer counts as
    // input.
    watch.events = EPOLLIN | EPOLLRDHUP;
    if (watcher < 0 || ::epoll_ctl(watcher, EPOLL_CTL_ADD, fd, &watch) != 0) {
        if (watcher >= 0)
            ::close(watcher);
        return found;
    }
    // A negative time-out is taken as 0: a single check that does not wait.
    const int64_t deadline = coarseMicros() + std::max<int64_t>(timeoutMicros, 0);
    for (;;) {
        const int64_t left = deadline - coarseMicros();
        epoll_event event{};
        // Rounded up as in transferBy: 2500 us left waits 3 ms.
        const int n = ::epoll_wait(watcher, &event, 1, left > 0 ? int(std::min<int64_t>((left + 999) / 1000, INT_MAX)) : 0);
        // EINTR is recorded and retried while time remains; at the deadline it falls through with
        // n below 0, which counts as ready so the following read meets whatever is there.
        if (n < 0 && errno == EINTR) {
            found.interrupted = true;
            if (left > 0)
                continue;
        }
        // Ready, or out of time (an error is the read's to meet).
        found.ready = n > 0 || n < 0;
        break;
    }
    ::close(watcher);
    return found;
}

Outcome<int> Socket::readWithin(void* buffer, size_t length, int64_t timeoutMicros)
{
    // A negative time-out means no bound of its own: an ordinary read without TransferFlags.
    if (timeoutMicros < 0)
        return read(buffer, length, false, false);
    InFlight call(*this);
    if (!call || !isConnected())
        return Outcome<int>::failure(notOpenError("Cannot read from uninitialized socket."));
    const int fd = m_descriptor.load(std::memory_order_relaxed);
    const size_t count = capLength(length);
    // There is no blocking attempt first: transferBy polls, then reads without waiting. A time-out
    // of 0 makes one immediate non-blocking read, and EAGAIN then is reported as a time-out of 0
    // us.
    const ssize_t n = transferBy(fd, POLLIN, coarseMicros() + timeoutMicros,
                                 [&](int extra) { return receive(fd, buffer, count, extra); });
    return transferOutcome(n, false, true, timeoutMicros);
}

Outcome<int> Socket::readArrived(void* buffer, size_t length)
{
    InFlight call(*this);
    if (!call || !isConnected())
        return Outcome<int>::failure(notOpenError("Cannot read from uninitialized socket."));
    const int fd = m_descriptor.load(std::memory_order_relaxed);
    ssize_t n;
    // Retried only on EINTR; MSG_DONTWAIT keeps each try from blocking.
    do
        n = receive(fd, buffer, capLength(length), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // Nothing there is no failure here: this read never waits.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Outcome<int>::success(0);
    // -1: an error here is never reported as a time-out.
    return transferOutcome(n, false, true, -1);
}

Outcome<int> Socket::transferOutcome(ssize_t n, bool eagainIsZero, bool receiving, int64_t timeoutMicros)
{
    if (n >= 0)
        return Outcome<int>::success(static_cast<int>(n));
    // errno is copied first, before logging can change it.
    const int err = errno;
    // A socket closing or never connected fails without a log line, as a stop from another thread
    // would.
    const bool connected = m_connected.load() && !closing();
    if (err == EAGAIN && eagainIsZero) {
        if (connected)
            AVEMO_LOG(LogInfo, "Received EAGAIN, not counting as error.");
        return Outcome<int>::success(0);
    }
    if (connected && receiving)
        AVEMO_LOG(LogWarning, "Receive error: %d (%s)", err, std::strerror(err));
    else if (connected)
        AVEMO_LOG(LogWarning, "Write error: %d (%s)", err, std::strerror(err));
    // EAGAIN from a call bounded by a time-out is that time-out; readWithin with 500,000 us yields
    // timedOutError(500000, true).
    if (err == EAGAIN && timeoutMicros >= 0)
        return Outcome<int>::failure(timedOutError(timeoutMicros, receiving));
    return Outcome<int>::failure(Error::fromErrno(err));
}

void Socket::close()
{
    // These flags come first, so calls starting now fail their isConnected check even before the
    // close bit is set.
    m_connected.store(false);
    m_closing.store(true);
    // Count this call as a user so that nobody closes the descriptor while
    // it is being shut down here.
    m_users.fetch_add(1);
    // Example: one read in flight gives before 2, counting this call, so the connection is shut
    // down and the read wakes; leaveCall here leaves 0x80000001, and the read's leaveCall closes.
    // With none in flight, before is 1 and leaveCall here closes. A second close() finds the bit
    // already set and only leaves.
    const uint32_t before = m_users.fetch_or(CloseRequested);
    const int fd = m_descriptor.load();
    if (!(before & CloseRequested) && fd >= 0) {
        // Reset rather than linger on close.
        const linger reset{1, 0};
        // A zero-second linger makes the close send a reset and drop unsent data.
        m_socketApi->setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // Another thread is inside a call: wake it now; the last one out
        // closes the descriptor.
        if ((before & ~CloseRequested) > 1)
            m_socketApi->shutdown(fd, SHUT_RDWR);
    }
    // Leaving may itself release the descriptor when no other call holds it.
    leaveCall();
}

InterfaceInfo Socket::interfaceInfo()
{
    InterfaceInfo info;
    InFlight call(*this);
    const int fd = m_descriptor.load();
    // Held in flight because it may call connect() and makes several queries on the descriptor.
    if (!call || fd < 0) {
        AVEMO_LOG(LogError, "Trying to get interface information on non-initialized socket.");
        return info;
    }
    // A UDP socket connected here only selects its route; nothing is sent.
    if (!m_connected.load())
        connect();

    // connect()'s outcome is not checked; getsockname then reports whatever local address the
    // socket has.
    sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    socklen_t localLength = sizeof local;
    if (m_socketApi->getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0)
        return info;
    // 46 characters plus the terminator hold the longest numeric IPv6 text.
    char text[47];
    std::memset(text, 0, sizeof text);
    const int rc = m_socketApi->getnameinfo(reinterpret_cast<const sockaddr*>(&local), localLength, text, 46,
                                            nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        AVEMO_LOG(LogWarning, "getnameinfo failed: %s", gai_strerror(rc));
        return info;
    }
    info.localIp = text;

    ifaddrs* list = nullptr;
    if (m_socketApi->getifaddrs(&list) != 0) {
        Error::fromLastErrno().logWarning("getifaddrs failed");
        return info;
    }
    const addrinfo* destination = m_addresses ? m_addresses->current() : nullptr;
    // Interfaces are matched in the destination's family, or in the local address's when there is
    // no destination.
    const int family = destination ? destination->ai_family : local.ss_family;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family || !entry->ifa_name)
            continue;
        char candidate[47];
        std::memset(candidate, 0, sizeof candidate);
        // ifa_addr carries no length, so it is taken from the family.
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // An interface is chosen when its numeric address text equals the socket's local address;
        // the first match ends the search.
        if (m_socketApi->getnameinfo(entry->ifa_addr, length, candidate, 46, nullptr, 0, NI_NUMERICHOST) != 0 ||
            info.localIp != candidate)
            continue;
        info.interfaceName = entry->ifa_name;
        ifreq request;
        std::memset(&request, 0, sizeof request);
        std::strncpy(request.ifr_name, entry->ifa_name, IFNAMSIZ - 1);
        if (m_socketApi->ioctl(fd, SIOCGIFHWADDR, static_cast<void*>(&request)) == 0) {
            const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
            char macText[18];
            // Six bytes as upper-case hex pairs: 17 characters and the terminator fill macText.
            std::snprintf(macText, sizeof macText, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                          mac[4], mac[5]);
            info.macAddress = macText;
        }
        break;
    }
    // Reached after every getifaddrs success, whether or not an interface matched.
    m_socketApi->freeifaddrs(list);
    return info;
}

} // namespace Avemo::Posix
