/*
 * Exercises the POSIX Socket over a SocketApi that each test may replace with a subclass
 * overriding single system calls, either to record their arguments or to make them fail, while the
 * rest still reach the kernel. Connection joins a client Socket to the accepted server end of a
 * loopback listener; other tests wrap one end of a socketpair. The results are checked three ways:
 * the Outcome's code, subcode and message, the lines captured by LogCapture, and what the kernel
 * itself reports through getsockopt, ioctl and recv. Tests that fork, stop processes or pin
 * threads run inside EXPECT_EXIT in a process of their own.
 */
#include "suite/SocketFactory.h"
#include "suite/posix/Socket.h"
#include "suite/posix/SocketApi.h"
#include "suite/posix/SourceBinding.h"

#include "suite/support/LogCapture.h"
#include "suite/support/Loopback.h"
#include "suite/support/NumericAddresses.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Avemo::BindSetting;
using Avemo::ISocket;
using Avemo::Outcome;
using Avemo::Posix::Socket;
using Avemo::Posix::SocketApi;
using KestrunTest::LogCapture;
using KestrunTest::LoopbackListener;
using KestrunTest::ScopedFd;
using KestrunTest::numericAddresses;
namespace Flags = Avemo::TransferFlags;
using Clock = std::chrono::steady_clock;

// Steady clock, so a change of wall-clock time cannot distort the elapsed times the tests bound.
long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The last two -1 arguments are the receive and send buffer sizes;
// OpenAppliesNoDelayAndBufferSizes shows that a negative size sets and logs nothing. The time-out
// is in seconds.
boost::shared_ptr<Socket> tcpSocket(const std::string& address, uint16_t port, uint8_t timeout = 5,
                                    boost::shared_ptr<SocketApi> api = boost::make_shared<SocketApi>())
{
    return boost::make_shared<Socket>(api, numericAddresses({address}), port, timeout, -1, -1);
}

// A TCP socket connected to a loopback listener, with the server's end.
struct Connection {
    LoopbackListener listener;
    boost::shared_ptr<Socket> client;
    ScopedFd server;

    // Leaves client null if the listener failed, and server empty if open failed; ready() checks
    // all three. The transfer flags are set before open, because open applies NoDelay.
    explicit Connection(uint8_t timeout = 5, boost::shared_ptr<SocketApi> api = boost::make_shared<SocketApi>(),
                        uint8_t transferFlags = 0)
    {
        if (!listener.valid())
            return;
        client = tcpSocket("127.0.0.1", listener.port(), timeout, api);
        client->setTransferFlags(transferFlags);
        if (client->open().ok)
            server = listener.accept();
    }
    bool ready() const { return client && client->isConnected() && server; }
};

// An ASSERT inside a helper returns only from the helper; the calling test goes on running.
void sendAll(int fd, const std::string& bytes) { ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }

TEST(Socket, OpenConnectsAndMovesBytesBothWays)
{
    LogCapture log;
    Connection c;
    ASSERT_TRUE(c.ready());
    EXPECT_TRUE(c.client->isOpen());
    EXPECT_EQ(c.client->peerAddressText(), "127.0.0.1");
    EXPECT_EQ(c.client->port(), c.listener.port());

    Outcome<int> written = c.client->write(std::string("HI\n"), false);
    ASSERT_TRUE(written.ok);
    EXPECT_EQ(written.value, 3);
    char received[8] = {};
    // The buffer is zeroed and larger than the three bytes, so it stays NUL-terminated for
    // EXPECT_STREQ.
    ASSERT_EQ(::recv(c.server.get(), received, sizeof received, 0), 3);
    EXPECT_STREQ(received, "HI\n");

    sendAll(c.server.get(), "HELLO");
    std::vector<uint8_t> buffer(16);
    Outcome<int> read = c.client->read(buffer, false, false);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + read.value), "HELLO");

    ::close(c.server.release());
    read = c.client->read(buffer, false, false);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.value, 0) << "0 bytes means the peer closed";
}

TEST(Socket, RefusedConnectionReportsErrnoFromSoError)
{
    LogCapture log;
    KestrunTest::ClosedLoopbackPort closed;
    auto socket = tcpSocket("127.0.0.1", closed.port());
    Outcome<int> opened = socket->open();
    ASSERT_FALSE(opened.ok);
    // Code 25 carries a system call's failure with errno as the subcode; the EAGAIN, EPIPE and
    // bind tests check it the same way.
    EXPECT_EQ(opened.error.code(), 25);
    EXPECT_EQ(opened.error.subcode(), ECONNREFUSED);
    EXPECT_FALSE(socket->isConnected());
    // A non-blocking connect on loopback learns the refusal after the wait.
    EXPECT_EQ(log->count(Avemo::LogWarning,
                         "Error in connection: " + std::to_string(ECONNREFUSED) + " - " + std::strerror(ECONNREFUSED)),
              1u);
}

TEST(Socket, ConnectGivesUpAfterTheTimeOut)
{
    LogCapture log;
    // A listener whose accept queue is full drops further SYNs.
    LoopbackListener listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    std::vector<ScopedFd> fillers;
    // Eight non-blocking connects fill the queue. Their -1/EINPROGRESS results are expected and
    // ignored, and the descriptors are kept open so the queue stays full.
    for (int i = 0; i < 8; ++i) {
        ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(std::move(fd));
    }
    // A time-out of 1 gives the 1000 ms that the described error quotes; the 900 to 3000 ms bounds
    // leave room for scheduling.
    auto socket = tcpSocket("127.0.0.1", listener.port(), 1);
    const auto start = Clock::now();
    Outcome<int> opened = socket->open();
    const long long elapsed = millisSince(start);
    ASSERT_FALSE(opened.ok);
    EXPECT_EQ(opened.error.code(), 17);
    EXPECT_EQ(opened.error.message(), "Timeout occurred in connect.");
    // Described, it says how long the connection was given.
    EXPECT_EQ(opened.error.describe(), "Timeout occurred in connect. Timed out after 1000 ms");
    EXPECT_EQ(log->count(Avemo::LogWarning, "Timeout occurred in connect."), 1u);
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 3000);
}

// Connects "in progress" forever: records the wait it is given instead.
class NeverConnectingApi : public SocketApi {
public:
    // Nothing ever connects, and poll times out at once, so open fails with code 17 without really
    // waiting and keeps only each time-out it asked for.
    int connect(int, const sockaddr*, socklen_t) override
    {
        errno = EINPROGRESS;
        return -1;
    }
    int poll(pollfd*, nfds_t, int timeoutMillis) override
    {
        waits.push_back(timeoutMillis);
        return 0;
    }
    std::vector<int> waits;
};

TEST(Socket, TimeOutOfZeroMeansThreeSeconds)
{
    struct Case {
        uint8_t timeout;
        int expectedMillis;
    };
    // Seconds times 1000, except that 0 stands for 3 seconds: 0 gives 3000, 1 gives 1000, 7 gives
    // 7000.
    for (const Case& c : {Case{0, 3000}, Case{1, 1000}, Case{7, 7000}}) {
        SCOPED_TRACE(static_cast<int>(c.timeout));
        auto api = boost::make_shared<NeverConnectingApi>();
        auto socket = tcpSocket("127.0.0.1", 9, c.timeout, api);
        EXPECT_EQ(socket->open().error.code(), 17);
        ASSERT_FALSE(api->waits.empty());
        // What is left of the time-out when the wait begins: all of it on
        // an idle machine, less after a stall of a loaded one.
        EXPECT_LE(api->waits.front(), c.expectedMillis);
        EXPECT_GT(api->waits.front(), c.expectedMillis / 2);
    }

    // The same rule gives the receive and send time-outs of an open socket.
    Connection connection(0);
    ASSERT_TRUE(connection.ready());
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval value{};
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(connection.client->descriptor(), SOL_SOCKET, option, &value, &length), 0);
        EXPECT_EQ(value.tv_sec, 3);
        EXPECT_EQ(value.tv_usec, 0);
    }
}

TEST(Socket, ReceiveTimeOutIsZeroBytesOnlyWhenAskedFor)
{
    struct Case {
        bool eagainIsZero;
        bool ok;
        int level;
        std::string line;
    };
    const std::vector<Case> cases = {
        {true, true, Avemo::LogInfo, "Received EAGAIN, not counting as error."},
        {false, false, Avemo::LogWarning,
         "Receive error: " + std::to_string(EAGAIN) + " (" + std::strerror(EAGAIN) + ")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eagainIsZero);
        LogCapture log;
        Connection connection;
        ASSERT_TRUE(connection.ready());
        // The 50 ms is set directly on the descriptor so recv fails with EAGAIN quickly; the
        // message still quotes the socket's own time-out of 5 s.
        const timeval shortWait{0, 50000};
        ASSERT_EQ(::setsockopt(connection.client->descriptor(), SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait), 0);
        char buffer[16];
        // The third argument decides whether EAGAIN counts as a successful read of 0 bytes or as
        // an error with code 25.
        Outcome<int> read = connection.client->read(buffer, sizeof buffer, c.eagainIsZero, false);
        EXPECT_EQ(read.ok, c.ok);
        EXPECT_EQ(read.value, 0);
        if (!c.ok) {
            EXPECT_EQ(read.error.code(), 25);
            EXPECT_EQ(read.error.subcode(), EAGAIN);
            // Said as what it is, after how long in milliseconds as every
            // time-out is, with the system's words kept.
            EXPECT_EQ(read.error.message(),
                      std::string("Timed out after 5000 ms: nothing received (") + std::strerror(EAGAIN) + ")");
        }
        EXPECT_EQ(log->count(c.level, c.line), 1u);
    }
}

// Records the flags of every recv and send, then does the real call.
class FlagRecordingApi : public SocketApi {
public:
    ssize_t recv(int fd, void* buffer, size_t length, int flags) override
    {
        recvFlags.push_back(flags);
        return SocketApi::recv(fd, buffer, length, flags);
    }
    ssize_t send(int fd, const void* buffer, size_t length, int flags) override
    {
        sendFlags.push_back(flags);
        return SocketApi::send(fd, buffer, length, flags);
    }
    std::vector<int> recvFlags;
    std::vector<int> sendFlags;
};

TEST(Socket, TransferFlagsApplyOnlyWhenTheCallerAsks)
{
    struct Case {
        uint8_t transfer;
        bool useFlags;
        int readFlags;
        int writeFlags;
    };
    // NoDelay, and SchedRt in its own case, change none of the recv or send flags; MSG_NOSIGNAL is
    // on every send whatever the flags.
    const int all = Flags::WaitAll | Flags::Trunc | Flags::MsgMore | Flags::NoDelay;
    const std::vector<Case> cases = {
        {0, true, 0, MSG_NOSIGNAL},
        {static_cast<uint8_t>(all), false, 0, MSG_NOSIGNAL},
        {Flags::WaitAll, true, MSG_WAITALL, MSG_NOSIGNAL},
        {Flags::Trunc, true, MSG_TRUNC, MSG_NOSIGNAL},
        {Flags::MsgMore, true, 0, MSG_NOSIGNAL | MSG_MORE},
        {static_cast<uint8_t>(all), true, MSG_WAITALL | MSG_TRUNC, MSG_NOSIGNAL | MSG_MORE},
        {Flags::SchedRt, true, 0, MSG_NOSIGNAL},
    };
    for (const Case& c : cases) {
        // Transfer times ten plus useFlags, so both fields show in one trace number.
        SCOPED_TRACE(static_cast<int>(c.transfer) * 10 + c.useFlags);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ScopedFd peer(pair[1]);
        auto api = boost::make_shared<FlagRecordingApi>();
        Socket socket(api, pair[0]);
        socket.setTransferFlags(c.transfer);
        char byte = 'x';
        ASSERT_TRUE(socket.write(&byte, 1, false, c.useFlags).ok);
        sendAll(peer.get(), "y");
        ASSERT_TRUE(socket.read(&byte, 1, false, c.useFlags).ok);
        // The string and vector forms of write never use the flags; the
        // vector form of read passes the caller's choice on.
        ASSERT_TRUE(socket.write(std::string("z"), false).ok);
        ASSERT_TRUE(socket.write(std::vector<uint8_t>{1}, false).ok);
        sendAll(peer.get(), "w");
        std::vector<uint8_t> one(1);
        ASSERT_TRUE(socket.read(one, false, c.useFlags).ok);
        // Two recvs, from the pointer read and the vector read, each with the caller's choice of
        // flags.
        EXPECT_EQ(api->recvFlags, (std::vector<int>{c.readFlags, c.readFlags}));
        // Three sends: only the pointer write uses the transfer flags, while the string and vector
        // writes send with MSG_NOSIGNAL alone.
        EXPECT_EQ(api->sendFlags, (std::vector<int>{c.writeFlags, MSG_NOSIGNAL, MSG_NOSIGNAL}));
    }
}

TEST(Socket, TruncCountsWithoutCopyingAndWaitAllFillsTheLength)
{
    struct Case {
        uint8_t transfer;
        bool copied;
    };
    for (const Case& c : {Case{Flags::WaitAll, true}, Case{Flags::WaitAll | Flags::Trunc, false}}) {
        SCOPED_TRACE(static_cast<int>(c.transfer));
        Connection connection(5, boost::make_shared<SocketApi>(), c.transfer);
        ASSERT_TRUE(connection.ready());
        // Half now, half a little later: only MSG_WAITALL waits for both.
        std::thread sender([fd = connection.server.get()] {
            ::send(fd, std::string(600, 'a').data(), 600, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::send(fd, std::string(400, 'a').data(), 400, 0);
        });
        // With MSG_TRUNC the kernel counts the bytes without copying them, so the 0xEE sentinel
        // survives at both ends of the buffer.
        std::vector<uint8_t> buffer(1000, 0xEE);
        Outcome<int> read = connection.client->read(buffer, false, true);
        sender.join();
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.value, 1000);
        EXPECT_EQ(buffer.front(), c.copied ? 'a' : 0xEE);
        EXPECT_EQ(buffer.back(), c.copied ? 'a' : 0xEE);
    }
}

// What the kernel moved on a connection, against the kernel's own counts
// at the other end: bytes arrived, read or not, and bytes the peer
// acknowledged, which are those in its kernel (the peer reads nothing, so
// the rest of what was written waits unacknowledged).
TEST(Socket, TransferredBytesAreWhatTheKernelCounted)
{
    // A one-second time-out, which also bounds each blocked send in the write loop below.
    Connection c(1);
    ASSERT_TRUE(c.ready());
    // The peer's acknowledgement of the connection's SYN may count as one.
    EXPECT_EQ(c.client->transferredBytes(true), 0);
    const int64_t handshake = c.client->transferredBytes(false);
    EXPECT_GE(handshake, 0);
    EXPECT_LE(handshake, 1);
    sendAll(c.server.get(), std::string(5000, 'a'));
    // Waits up to 100 x 5 ms for the server's 5000 bytes to arrive.
    for (int i = 0; i < 100 && c.client->transferredBytes(true) < 5000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(c.client->transferredBytes(true), 5000);
    std::vector<uint8_t> buffer(2000);
    ASSERT_EQ(c.client->read(buffer, false, false).value, 2000);
    EXPECT_EQ(c.client->transferredBytes(true), 5000) << "arrivals, not reads";

    // Writes stop when the server's window is full, after the one-second
    // send time-out.
    const std::vector<uint8_t> block(65536, 'b');
    int64_t written = 0;
    // Stops at the first failed or zero-byte write, either of which a send that timed out against
    // a full window can give.
    for (Outcome<int> w = c.client->write(block.data(), block.size(), true, false); w.ok && w.value > 0;
         w = c.client->write(block.data(), block.size(), true, false))
        written += w.value;
    int atServer = 0;
    // FIONREAD gives the bytes waiting unread in the server's receive queue.
    ASSERT_EQ(::ioctl(c.server.get(), FIONREAD, &atServer), 0);
    const int64_t acknowledged = c.client->transferredBytes(false);
    // Everything acknowledged beyond the handshake's possible one byte is exactly what sits in the
    // server's queue; the rest stays in our send buffer, unacknowledged.
    EXPECT_EQ(acknowledged - handshake, atServer);
    EXPECT_LT(acknowledged, written);
    EXPECT_EQ(c.client->transferredBytes(true), 5000) << "the peer sent nothing more";
    // The peer's end of the stream is no byte of data.
    ASSERT_EQ(::shutdown(c.server.get(), SHUT_WR), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(c.client->transferredBytes(true), 5000);

    c.client->close();
    EXPECT_EQ(c.client->transferredBytes(true), -1);
    EXPECT_EQ(c.client->transferredBytes(false), -1);
}

// Another thread reads the counts on the report clock while the worker's
// socket is closed under it: the descriptor is never closed while the
// count's call on it is in flight (its number could be another socket's by
// then), and a closed socket reads as unknown.
class CountCallTrackingApi : public SocketApi {
public:
    // Sleeps 200 us while counted as in flight, widening the window in which a concurrent close
    // would be caught.
    int getsockopt(int fd, int level, int option, void* value, socklen_t* length) override
    {
        inFlight.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int result = SocketApi::getsockopt(fd, level, option, value, length);
        inFlight.fetch_sub(1);
        calls.fetch_add(1);
        return result;
    }
    int close(int fd) override
    {
        if (inFlight.load() > 0)
            closedInFlight.store(true);
        return SocketApi::close(fd);
    }
    std::atomic<int> inFlight{0};
    std::atomic<int> calls{0};
    std::atomic<bool> closedInFlight{false};
};

TEST(Socket, CountsReadFromAnotherThreadSurviveAConcurrentClose)
{
    // The race is timing-dependent, so it is tried twenty times.
    for (int round = 0; round < 20; ++round) {
        auto api = boost::make_shared<CountCallTrackingApi>();
        Connection c(1, api);
        ASSERT_TRUE(c.ready());
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            while (!stop.load())
                c.client->transferredBytes(false);
        });
        // At least three completed count calls, so the reader is surely looping when the close
        // comes.
        while (api->calls.load() < 3)
            std::this_thread::yield();
        c.client->close();
        const int64_t afterClose = c.client->transferredBytes(false);
        stop.store(true);
        reader.join();
        EXPECT_FALSE(api->closedInFlight.load()) << "round " << round;
        EXPECT_EQ(afterClose, -1);
        EXPECT_EQ(c.client->descriptor(), -1);
    }
}

TEST(Socket, WriteToClosedPeerFailsWithEpipeAndNoSignal)
{
    LogCapture log;
    // Default disposition: a SIGPIPE would end this test program.
    auto* previous = std::signal(SIGPIPE, SIG_DFL);
    Connection connection;
    ASSERT_TRUE(connection.ready());
    ::close(connection.server.release());
    bool sawEpipe = false;
    const std::string block(4096, 'u');
    for (int i = 0; i < 100 && !sawEpipe; ++i) {
        Outcome<int> written = connection.client->write(block.data(), block.size(), false, false);
        if (!written.ok) {
            EXPECT_EQ(written.error.code(), 25);
            sawEpipe = written.error.subcode() == EPIPE;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(sawEpipe);
}

// Watches for the fault of closing a descriptor while a call on it is
// still in flight, where the number could be reused under the worker.
class InFlightTrackingApi : public SocketApi {
public:
    ssize_t recv(int fd, void* buffer, size_t length, int flags) override
    {
        inFlight.store(true);
        const ssize_t n = SocketApi::recv(fd, buffer, length, flags);
        inFlight.store(false);
        return n;
    }
    int close(int fd) override
    {
        closes.fetch_add(1);
        if (inFlight.load())
            closedInFlight.store(true);
        return SocketApi::close(fd);
    }
    std::atomic<bool> inFlight{false};
    std::atomic<bool> closedInFlight{false};
    std::atomic<int> closes{0};
};

TEST(Socket, CloseFromAnotherThreadWakesABlockedRead)
{
    LogCapture log;
    auto api = boost::make_shared<InFlightTrackingApi>();
    // A 60-second time-out, so only the close can end the blocked read within the test.
    Connection connection(60, api);
    ASSERT_TRUE(connection.ready());
    auto reader = std::async(std::launch::async, [&] {
        char buffer[64];
        return connection.client->read(buffer, sizeof buffer, false, false);
    });
    // Up to a second for the reader thread to enter recv.
    for (int i = 0; i < 200 && !api->inFlight.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(api->inFlight.load());

    const auto start = Clock::now();
    connection.client->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "read not woken by close";
    EXPECT_LT(millisSince(start), 1000);
    reader.get();
    // The descriptor was closed only after the blocked recv had returned, and exactly once.
    EXPECT_FALSE(api->closedInFlight.load());
    EXPECT_EQ(api->closes.load(), 1);
    EXPECT_EQ(connection.client->descriptor(), -1);

    // Later calls fail quietly: the stop was deliberate.
    char byte;
    Outcome<int> read = connection.client->read(&byte, 1, false, false);
    // After a close, reads and writes fail with code 20 and log nothing.
    EXPECT_EQ(read.error.code(), 20);
    EXPECT_EQ(read.error.message(), "Cannot read from uninitialized socket.");
    EXPECT_EQ(connection.client->write(&byte, 1, false, false).error.message(), "Cannot write to uninitialized socket.");
    // gtest evaluates the streamed message only on failure, so front() is never called on an empty
    // list.
    EXPECT_TRUE(log->lines().empty()) << log->lines().front().message;
    connection.client->close();
    EXPECT_EQ(api->closes.load(), 1) << "closing twice is harmless";
}

// A wait for input learns of a stop of the process: stopped (SIGSTOP) and
// continued while it waits, it says so, in the process's one thread and with
// no SIGCONT handler at all, where poll would have gone on without a word. A
// wait that only gets its input says nothing of the kind. (In a process of
// its own, stopped by its parent.)
TEST(Socket, AWaitForInputHearsOfAStopOfTheProcess)
{
    // The threadsafe style runs the statement in a freshly executed copy of the test binary, away
    // from this process's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
                std::_Exit(10);
            const pid_t waiter = ::fork();
            if (waiter == 0) {
                ::close(pair[1]);
                Socket socket(boost::make_shared<SocketApi>(), pair[0]);
                // This wait ends when "x" arrives at about 200 ms. It must be ready and not
                // interrupted, and the byte is consumed so the next wait really waits.
                const ISocket::InputWait plain = socket.awaitInput(5000000);
                char byte;
                if (!plain.ready || plain.interrupted || ::read(pair[0], &byte, 1) != 1)
                    std::_Exit(11);
                // The parent stops this process at about 500 ms and continues it at 800 ms, then
                // writes "y" at 900 ms; the wait must report both ready and interrupted. Exit
                // codes 12 and 13 tell which of the two was missing.
                const ISocket::InputWait stopped = socket.awaitInput(5000000);
                std::_Exit(!stopped.ready ? 12 : !stopped.interrupted ? 13 : 0);
            }
            ::close(pair[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (::write(pair[1], "x", 1) != 1)
                std::_Exit(14);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(waiter, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(waiter, SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::write(pair[1], "y", 1) != 1)
                std::_Exit(15);
            int status = 0;
            ::waitpid(waiter, &status, 0);
            std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 16);
        },
        ::testing::ExitedWithCode(0), "");
}

// A process stopped (Ctrl-Z, SIGSTOP) and continued: the kernel fails a
// transfer blocked under a socket time-out with EINTR. This table stands in
// for it: the first recv or send sleeps for the stop, then fails so; every
// poll's wait is recorded.
class StoppedOnceApi : public SocketApi {
public:
    explicit StoppedOnceApi(int stopMillis) : m_stopMillis(stopMillis) {}
    ssize_t recv(int fd, void* buffer, size_t length, int flags) override
    {
        return interrupted() ? -1 : SocketApi::recv(fd, buffer, length, flags);
    }
    ssize_t send(int fd, const void* buffer, size_t length, int flags) override
    {
        return interrupted() ? -1 : SocketApi::send(fd, buffer, length, flags);
    }
    int poll(pollfd* fds, nfds_t count, int timeoutMillis) override
    {
        waits.push_back(timeoutMillis);
        return SocketApi::poll(fds, count, timeoutMillis);
    }
    std::vector<int> waits;

private:
    // m_done makes this happen only on the first transfer. errno is set after the sleep, so the
    // sleep cannot overwrite it.
    bool interrupted()
    {
        if (m_done)
            return false;
        m_done = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_stopMillis));
        errno = EINTR;
        return true;
    }
    int m_stopMillis;
    bool m_done = false;
};

TEST(Socket, AnInterruptedTransferGoesOnWithWhatIsLeftOfItsTimeOut)
{
    struct Case {
        const char* name;
        bool reading;
        int stopMillis;
        int peerSendsAtMillis; // -1: the peer sends nothing
        bool ok;
    };
    // Time-out 1 s.
    const Case cases[] = {
        {"read: a short stop, the data comes after it", true, 300, 500, true},
        {"read: stopped past the time-out, the data came meanwhile", true, 1200, 100, true},
        {"read: stopped past the time-out, nothing came", true, 1200, -1, false},
        {"write: a short stop", false, 300, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto api = boost::make_shared<StoppedOnceApi>(c.stopMillis);
        Connection connection(1, api);
        ASSERT_TRUE(connection.ready());
        // Clears the poll recorded during connect, so only the transfer's own waits are checked.
        api->waits.clear(); // the connect's own
        const auto start = Clock::now();
        std::thread peer([&] {
            if (c.peerSendsAtMillis < 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.peerSendsAtMillis));
            ::send(connection.server.get(), "x", 1, MSG_NOSIGNAL);
        });
        char byte = 'y';
        const Outcome<int> moved = c.reading ? connection.client->read(&byte, 1, false, false)
                                             : connection.client->write(&byte, 1, false, false);
        const long long elapsed = millisSince(start);
        peer.join();
        EXPECT_EQ(moved.ok, c.ok) << moved.error.message();
        if (c.ok) {
            EXPECT_EQ(moved.value, 1);
            EXPECT_EQ(log->countContaining("Interrupted"), 0u);
        } else {
            // The time-out, as the receive time-out reports it, and no new
            // wait after the stop.
            EXPECT_EQ(moved.error.code(), 25);
            EXPECT_EQ(moved.error.subcode(), EAGAIN);
            EXPECT_LT(elapsed, c.stopMillis + 500);
        }
        // Any wait after the stop gets what is left of the second, not a new
        // one; the clocks of a busy machine may put it some way off.
        for (int wait : api->waits) {
            // With a 300 ms stop a wait may last at most 800 ms. With a 1200 ms stop the bound is
            // -100, so any wait recorded at all fails the test.
            EXPECT_LE(wait, 1000 - c.stopMillis + 100);
        }
        if (c.stopMillis < 1000) {
            EXPECT_FALSE(api->waits.empty());
        }
        if (!c.reading) {
            char received = 0;
            // For the write case, the byte must actually have reached the server.
            ASSERT_TRUE(KestrunTest::waitReadable(connection.server.get(), 2000));
            EXPECT_EQ(::recv(connection.server.get(), &received, 1, 0), 1);
            EXPECT_EQ(received, 'y');
        }
    }
}

TEST(Socket, SecondOpenIsRefusedAndLeavesTheConnection)
{
    LogCapture log;
    Connection connection;
    ASSERT_TRUE(connection.ready());
    const int fd = connection.client->descriptor();
    Outcome<int> again = connection.client->open();
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error.code(), 17);
    EXPECT_EQ(again.error.message(), "Failed to open socket -- socket has already been initialized.");
    EXPECT_EQ(log->count(Avemo::LogWarning, "Failed to open socket -- socket has already been initialized."), 1u);
    EXPECT_TRUE(connection.client->isConnected());
    // The refused open leaves the same descriptor in place, and it stays usable.
    EXPECT_EQ(connection.client->descriptor(), fd);
    EXPECT_TRUE(connection.client->write(std::string("x"), false).ok);
}

TEST(Socket, OpenAfterCloseIsRefused)
{
    LoopbackListener listener;
    auto socket = tcpSocket("127.0.0.1", listener.port());
    ASSERT_TRUE(socket->open().ok);
    socket->close();
    // A closed socket cannot be reopened, and no descriptor is created by trying.
    Outcome<int> reopened = socket->open();
    EXPECT_FALSE(reopened.ok);
    EXPECT_EQ(reopened.error.code(), 17);
    EXPECT_FALSE(socket->isOpen());
    EXPECT_EQ(socket->descriptor(), -1);

    // Closed before it was ever opened: refused too, nothing created.
    auto never = tcpSocket("127.0.0.1", listener.port());
    never->close();
    EXPECT_FALSE(never->open().ok);
    EXPECT_EQ(never->descriptor(), -1);
}

TEST(Socket, OpenWithoutCurrentAddressFails)
{
    LogCapture log;
    auto addresses = numericAddresses({"127.0.0.1"});
    // Advancing past the only address leaves no current one; a null list is the second case. Each
    // socket logs one warning, hence the count of 2.
    addresses->advance();
    ASSERT_EQ(addresses->current(), nullptr);
    for (const auto& list : {addresses, boost::shared_ptr<Avemo::ResolvedAddresses>()}) {
        Socket socket(boost::make_shared<SocketApi>(), list, 80, 1, -1, -1);
        Outcome<int> opened = socket.open();
        EXPECT_EQ(opened.error.code(), 19);
        EXPECT_EQ(opened.error.message(), "No destination address provided");
        EXPECT_EQ(socket.descriptor(), -1);
    }
    EXPECT_EQ(log->count(Avemo::LogWarning, "Cannot open connection - no destination address."), 2u);
}

TEST(Socket, BindsTheSourceBeforeConnecting)
{
    struct Case {
        std::string listenOn;
        int mode;
        std::string value;
        std::string expectedPeer; // empty: open must fail
        int subcode;
    };
    // With mode None the address is ignored. The last case is a 19-character name, too long for an
    // interface name (IFNAMSIZ is 16 including the NUL), and its subcode is left unchecked.
    const std::vector<Case> cases = {
        {"127.0.0.1", BindSetting::Address, "127.0.0.2", "127.0.0.2", 0},
        {"::1", BindSetting::Address, "::1", "::1", 0},
        {"127.0.0.1", BindSetting::InterfaceName, "lo", "127.0.0.1", 0},
        {"127.0.0.1", BindSetting::None, "127.0.0.2", "127.0.0.1", 0},
        {"127.0.0.1", BindSetting::Address, "300.1.2.3", "", EINVAL},
        {"127.0.0.1", BindSetting::Address, "::1", "", EAFNOSUPPORT}, // IPv6 source, IPv4 socket
        {"127.0.0.1", BindSetting::InterfaceName, "nosuchif0", "", ENODEV},
        {"127.0.0.1", BindSetting::InterfaceName, "averyveryverylongif", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        LogCapture log;
        LoopbackListener listener(c.listenOn);
        ASSERT_TRUE(listener.valid());
        auto socket = tcpSocket(c.listenOn, listener.port());
        socket->setBinding(BindSetting{c.mode, c.value});
        Outcome<int> opened = socket->open();
        if (c.expectedPeer.empty()) {
            ASSERT_FALSE(opened.ok);
            EXPECT_EQ(opened.error.code(), 25);
            if (c.subcode) {
                EXPECT_EQ(opened.error.subcode(), c.subcode);
            }
            // Every failed bind logs exactly one line starting "Bind failed: [".
            EXPECT_EQ(log->countContaining("Bind failed: ["), 1u);
            continue;
        }
        ASSERT_TRUE(opened.ok) << opened.error.message();
        ScopedFd server = listener.accept();
        ASSERT_TRUE(server);
        EXPECT_EQ(KestrunTest::peerAddressOf(server.get()), c.expectedPeer);
    }
    LogCapture log;
    auto socket = tcpSocket("127.0.0.1", 9);
    socket->setBinding(BindSetting{BindSetting::Address, "300.1.2.3"});
    EXPECT_EQ(socket->open().error.message(), "Invalid bind address: 300.1.2.3");
    // The system's reason comes with what it is about.
    auto unknown = tcpSocket("127.0.0.1", 9);
    unknown->setBinding(BindSetting{BindSetting::InterfaceName, "nosuchif0"});
    EXPECT_EQ(unknown->open().error.message(), std::string("interface nosuchif0: ") + std::strerror(ENODEV));
    // An empty string means the binding is usable; an address that belongs to no local interface
    // is expected to fail with EADDRNOTAVAIL.
    EXPECT_EQ(Avemo::Posix::sourceBindingProblem(BindSetting{BindSetting::InterfaceName, "nosuchif0"}),
              std::string("interface nosuchif0: ") + std::strerror(ENODEV));
    EXPECT_EQ(Avemo::Posix::sourceBindingProblem(BindSetting{BindSetting::InterfaceName, "lo"}), "");
    EXPECT_EQ(Avemo::Posix::sourceBindingProblem(BindSetting{BindSetting::Address, "192.0.2.77"}),
              std::string("address 192.0.2.77: ") + std::strerror(EADDRNOTAVAIL));
}

// Refuses binding to a device, as the system does without the privilege.
class NoDeviceBindingApi : public SocketApi {
public:
    int setsockopt(int fd, int level, int option, const void* value, socklen_t length) override
    {
        if (option == SO_BINDTODEVICE) {
            errno = EPERM;
            return -1;
        }
        return SocketApi::setsockopt(fd, level, option, value, length);
    }
    using SocketApi::ioctl;
    int ioctl(int fd, unsigned long request, void* argument) override
    {
        addressQueries += request == SIOCGIFADDR;
        return SocketApi::ioctl(fd, request, argument);
    }
    int addressQueries = 0;
};

TEST(Socket, InterfaceBindingFallsBackToTheInterfaceAddress)
{
    LoopbackListener listener;
    auto api = boost::make_shared<NoDeviceBindingApi>();
    auto socket = tcpSocket("127.0.0.1", listener.port(), 5, api);
    socket->setBinding(BindSetting{BindSetting::InterfaceName, "lo"});
    ASSERT_TRUE(socket->open().ok);
    // When binding to the device is refused, the interface's address is queried once and used as
    // the source, which the server sees as 127.0.0.1.
    EXPECT_EQ(api->addressQueries, 1);
    ScopedFd server = listener.accept();
    EXPECT_EQ(KestrunTest::peerAddressOf(server.get()), "127.0.0.1");

    // A name too long for an interface gets no second try.
    auto longName = tcpSocket("127.0.0.1", listener.port(), 5, api);
    longName->setBinding(BindSetting{BindSetting::InterfaceName, "averyveryverylongif"});
    Outcome<int> opened = longName->open();
    // The over-long name ends with the EPERM of the device binding, and no address query is made
    // (the count is still 1).
    EXPECT_EQ(opened.error.subcode(), EPERM);
    EXPECT_EQ(api->addressQueries, 1);
}

TEST(Socket, OpenAppliesNoDelayAndBufferSizes)
{
    struct Case {
        uint8_t flags;
        int bufferSize;
        int noDelay;
    };
    // Without flags and with -1 sizes: no TCP_NODELAY and no buffer log lines. With NoDelay and
    // 262144: both are set and logged.
    for (const Case& c : {Case{0, -1, 0}, Case{Flags::NoDelay, 262144, 1}}) {
        SCOPED_TRACE(c.bufferSize);
        LogCapture log;
        LoopbackListener listener;
        auto socket = boost::make_shared<Socket>(boost::make_shared<SocketApi>(), numericAddresses({"127.0.0.1"}),
                                                 listener.port(), 5, c.bufferSize, c.bufferSize);
        socket->setTransferFlags(c.flags);
        ASSERT_TRUE(socket->open().ok);
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(socket->descriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
        EXPECT_EQ(value != 0, c.noDelay != 0);
        const size_t expectedLines = c.bufferSize < 0 ? 0u : 1u;
        EXPECT_EQ(log->count(Avemo::LogInfo, "Setting receive buffer size to 262144"), expectedLines);
        EXPECT_EQ(log->count(Avemo::LogInfo, "Setting send buffer size to 262144"), expectedLines);
        if (c.bufferSize > 0) {
            ASSERT_EQ(::getsockopt(socket->descriptor(), SOL_SOCKET, SO_RCVBUF, &value, &length), 0);
            // EXPECT_GE because Linux reports SO_RCVBUF at double the size requested.
            EXPECT_GE(value, c.bufferSize);
        }
    }
}

TEST(Socket, InterfaceInfoOfALoopbackConnection)
{
    Connection connection;
    ASSERT_TRUE(connection.ready());
    const Avemo::InterfaceInfo info = connection.client->interfaceInfo();
    EXPECT_EQ(info.localIp, "127.0.0.1");
    EXPECT_EQ(info.interfaceName, "lo");
    EXPECT_EQ(info.macAddress, "00:00:00:00:00:00");
    EXPECT_FALSE(info.isVpnInterface());

    LogCapture log;
    connection.client->close();
    // Once closed, every field is empty, and exactly one error is logged.
    const Avemo::InterfaceInfo closed = connection.client->interfaceInfo();
    EXPECT_EQ(closed.localIp, "");
    EXPECT_EQ(closed.interfaceName, "");
    EXPECT_EQ(closed.macAddress, "");
    EXPECT_EQ(log->count(Avemo::LogError, "Trying to get interface information on non-initialized socket."), 1u);
}

// The hardware-address query fails; everything else is real.
class NoHardwareAddressApi : public SocketApi {
public:
    using SocketApi::ioctl;
    int ioctl(int fd, unsigned long request, void* argument) override
    {
        if (request == SIOCGIFHWADDR) {
            // Leave garbage behind, as a failing driver might.
            std::memset(argument, 0xAB, sizeof(ifreq));
            errno = EOPNOTSUPP;
            return -1;
        }
        return SocketApi::ioctl(fd, request, argument);
    }
};

TEST(Socket, MacAddressStaysEmptyWhenItsQueryFails)
{
    Connection connection(5, boost::make_shared<NoHardwareAddressApi>());
    ASSERT_TRUE(connection.ready());
    const Avemo::InterfaceInfo info = connection.client->interfaceInfo();
    EXPECT_EQ(info.localIp, "127.0.0.1");
    EXPECT_EQ(info.interfaceName, "lo");
    EXPECT_EQ(info.macAddress, "");
}

TEST(Socket, AroundADescriptorStartsConnectedAndBlocking)
{
    int pair[2];
    // The end is created non-blocking to show that the factory clears O_NONBLOCK.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    ScopedFd peer(pair[1]);
    Avemo::SocketFactory factory;
    auto socket = factory.createSocketFromDescriptor(pair[0]);
    EXPECT_TRUE(socket->isConnected());
    EXPECT_EQ(socket->descriptor(), pair[0]);
    EXPECT_EQ(::fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
    // Built from a descriptor, the socket has no address list, so its port is 0 and its peer text
    // is empty.
    EXPECT_EQ(socket->port(), 0);
    EXPECT_EQ(socket->peerAddressText(), "");
}

TEST(Socket, KernelReleaseOfTheWindowsSubsystemIsRecognised)
{
    EXPECT_TRUE(Avemo::Posix::isWslRelease("4.4.0-19041-Microsoft"));
    EXPECT_FALSE(Avemo::Posix::isWslRelease("6.1.0-18-amd64"));
}

} // namespace
