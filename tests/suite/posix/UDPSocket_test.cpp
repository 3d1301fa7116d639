/*
 * These tests drive a UDP socket made by the socket factory against loopback peers that use raw
 * POSIX calls. In the usual pattern the socket writes a datagram, and the peer reads it with
 * recvfrom to learn the client's address. The peer then answers with sendto, and the test checks
 * what the socket reads. A SocketApi subclass injects one EINTR per direction, and a log capture
 * checks which warnings appear. Other cases cover use before open, a receive time-out, closing
 * from another thread, route lookup, any-source reads and refused datagrams.
 */
#include "suite/SocketFactory.h"
#include "suite/posix/UDPSocket.h"

#include "suite/support/LogCapture.h"
#include "suite/support/Loopback.h"
#include "suite/support/NumericAddresses.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using Avemo::Outcome;
using KestrunTest::LogCapture;
using KestrunTest::LoopbackUdp;

TEST(UDPSocket, SendsAndReceivesDatagramsWithoutConnecting)
{
    LoopbackUdp server;
    ASSERT_NE(server.port(), 0);
    Avemo::SocketFactory factory;
    auto socket = factory.createUdpSocket(KestrunTest::numericAddresses({"127.0.0.1"}), server.port(), 3);
    ASSERT_TRUE(socket->open().ok);
    EXPECT_TRUE(socket->isOpen());
    EXPECT_FALSE(socket->isConnected());

    // write returns the bytes sent: 7 for the seven characters of "PLOSS 1".
    ASSERT_EQ(socket->write(std::string("PLOSS 1"), false).value, 7);
    ASSERT_TRUE(KestrunTest::waitReadable(server.fd(), 5000));
    char datagram[64] = {};
    sockaddr_storage sender;
    socklen_t senderLength = sizeof sender;
    // recvfrom also fills sender with the socket's bound address and port, and the reply below is
    // sent there.
    ASSERT_EQ(::recvfrom(server.fd(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength), 7);
    EXPECT_STREQ(datagram, "PLOSS 1");

    ASSERT_EQ(::sendto(server.fd(), "ACK", 3, 0, reinterpret_cast<sockaddr*>(&sender), senderLength), 3);
    std::vector<uint8_t> reply(64);
    // read.value is the byte count, 3 for "ACK", and it is used to cut the 64-byte buffer down to
    // the text received.
    Outcome<int> read = socket->read(reply, false, false);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + read.value), "ACK");
}

TEST(UDPSocket, ReadAndWriteBeforeOpenFail)
{
    LogCapture log;
    Avemo::SocketFactory factory;
    // open() is never called, so both calls below must fail with code 20 without touching the
    // network.
    auto socket = factory.createUdpSocket(KestrunTest::numericAddresses({"127.0.0.1"}), 9, 3);
    char byte = 0;
    EXPECT_EQ(socket->read(&byte, 1, true, false).error.code(), 20);
    EXPECT_EQ(socket->write(&byte, 1, true, false).error.code(), 20);
    // Exactly one warning per failed call, with wording distinct for read and write.
    EXPECT_EQ(log->count(Avemo::LogWarning, "Cannot read from uninitialized socket."), 1u);
    EXPECT_EQ(log->count(Avemo::LogWarning, "Cannot write to uninitialized socket."), 1u);
}

TEST(UDPSocket, EagainIsAWarningForUdp)
{
    LogCapture log;
    LoopbackUdp server;
    Avemo::SocketFactory factory;
    auto socket = factory.createUdpSocket(KestrunTest::numericAddresses({"127.0.0.1"}), server.port(), 3);
    ASSERT_TRUE(socket->open().ok);
    // 20000 microseconds is 20 ms. Nothing is sent to the socket, so recvfrom runs out this
    // time-out and fails with EAGAIN.
    const timeval shortWait{0, 20000};
    ASSERT_EQ(::setsockopt(socket->descriptor(), SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait), 0);
    char byte;
    Outcome<int> read = socket->read(&byte, 1, true, false);
    // For UDP that EAGAIN is reported as success with zero bytes plus one warning, not as an
    // error.
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.value, 0);
    EXPECT_EQ(log->count(Avemo::LogWarning, "Received EAGAIN, not counting as error."), 1u);
}

TEST(UDPSocket, CloseFromAnotherThreadWakesABlockedRead)
{
    LoopbackUdp server;
    Avemo::SocketFactory factory;
    auto socket = factory.createUdpSocket(KestrunTest::numericAddresses({"127.0.0.1"}), server.port(), 3);
    ASSERT_TRUE(socket->open().ok);
    // No receive time-out on UDP: without the wake-up this read would block
    // until a datagram came.
    auto reader = std::async(std::launch::async, [socket] {
        char buffer[64];
        return socket->read(buffer, sizeof buffer, false, false);
    });
    // The sleep makes it likely that close() meets a read that is already blocked in the kernel.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket->close();
    // If close() did not wake the read, the future would not be ready within 5 s and the assertion
    // fails.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Only that the read returned matters here, so its Outcome is discarded.
    reader.get();
    EXPECT_FALSE(socket->isOpen());
    EXPECT_EQ(socket->descriptor(), -1);
}

// Every first recvfrom and sendto fails with EINTR, as after a signal.
class InterruptedOnceApi : public Avemo::Posix::SocketApi {
public:
    // The first call fails with EINTR and sets the flag. Every later call goes through to the base
    // SocketApi.
    ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength) override
    {
        if (!m_readInterrupted) {
            m_readInterrupted = true;
            errno = EINTR;
            return -1;
        }
        return SocketApi::recvfrom(fd, buffer, length, flags, from, fromLength);
    }
    ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t toLength) override
    {
        if (!m_writeInterrupted) {
            m_writeInterrupted = true;
            errno = EINTR;
            return -1;
        }
        return SocketApi::sendto(fd, buffer, length, flags, to, toLength);
    }

private:
    // Read and write have separate flags so that each direction sees exactly one interruption.
    bool m_readInterrupted = false;
    bool m_writeInterrupted = false;
};

TEST(UDPSocket, AnInterruptedReadOrWriteGoesOn)
{
    LogCapture log;
    LoopbackUdp server;
    // The socket is built directly rather than through the factory, so it uses the injected API.
    Avemo::Posix::UDPSocket socket(boost::make_shared<InterruptedOnceApi>(),
                                   KestrunTest::numericAddresses({"127.0.0.1"}), server.port(), 3);
    ASSERT_TRUE(socket.open().ok);
    // "LOSS 1 1 x" is 10 bytes. Getting 10 back although the first sendto failed shows the write
    // went on past the EINTR.
    EXPECT_EQ(socket.write(std::string("LOSS 1 1 x"), false).value, 10);
    ASSERT_TRUE(KestrunTest::waitReadable(server.fd(), 5000));
    char datagram[64] = {};
    sockaddr_storage sender;
    socklen_t senderLength = sizeof sender;
    ASSERT_EQ(::recvfrom(server.fd(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength), 10);
    ASSERT_EQ(::sendto(server.fd(), "RECV", 4, 0, reinterpret_cast<sockaddr*>(&sender), senderLength), 4);
    char reply[16] = {};
    const Outcome<int> read = socket.read(reply, sizeof reply, false, false);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(std::string(reply, size_t(read.value)), "RECV");
    // An EINTR must log nothing. The streamed front() is only evaluated when the check fails,
    // which means lines is non-empty.
    EXPECT_TRUE(log->lines().empty()) << log->lines().front().message;
}

TEST(SocketFactory, InterfaceInfoForAHostNamesTheRouteWithoutSending)
{
    LoopbackUdp server;
    Avemo::SocketFactory factory;
    const Avemo::InterfaceInfo info = factory.interfaceInfoFor("127.0.0.1", server.port());
    EXPECT_EQ(info.localIp, "127.0.0.1");
    EXPECT_EQ(info.interfaceName, "lo");
    // No datagram reaches the server within 50 ms, showing the route was looked up without
    // sending.
    EXPECT_FALSE(KestrunTest::waitReadable(server.fd(), 50)) << "a datagram was sent";

    LogCapture log;
    // The reserved .invalid name cannot resolve, so the lookup fails.
    const Avemo::InterfaceInfo none = factory.interfaceInfoFor("no-such-host.invalid", 80);
    // On failure the result equals a default-built InterfaceInfo, with an empty MAC address.
    EXPECT_EQ(none, Avemo::InterfaceInfo());
    EXPECT_EQ(none.macAddress, "");
    // Not finding the host is said once, as a warning; no error follows.
    EXPECT_EQ(log->count(Avemo::LogError, "Trying to get interface information on non-initialized socket."), 0u);
    EXPECT_EQ(log->countContaining("Failed to resolve host no-such-host.invalid"), 1u);
}

} // namespace

namespace {

// A UDP socket of its own on an ephemeral port of the given loopback address
// (IPv6 when the text has a colon); invalid when it cannot be bound.
KestrunTest::ScopedFd udpOn(const std::string& address)
{
    // Zero-filled, so the port stays 0 and bind picks an ephemeral one.
    sockaddr_storage local{};
    socklen_t length = 0;
    // A colon in the text is what selects IPv6.
    if (address.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        // bind needs the size of the family's own address struct, not that of sockaddr_storage.
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof *in;
    }
    KestrunTest::ScopedFd fd(::socket(local.ss_family, SOCK_DGRAM, 0));
    // Failing to create or bind yields an empty ScopedFd, which callers test through its boolean
    // value.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) != 0)
        return KestrunTest::ScopedFd();
    return fd;
}

// Returns the bound port in host byte order, or 0 when getsockname fails.
uint16_t portOf(int fd)
{
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return 0;
    // The port field sits in a different struct per family, so ss_family picks which one to read.
    return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// One parameter case: name becomes the test suffix, and destination is where the server binds.
struct AnySource {
    const char* name;
    std::string destination;
    std::vector<std::string> others; // where the other senders sit
};

class UDPSocketReads : public ::testing::TestWithParam<AnySource> {};

} // namespace

// The socket is not tied to its destination: a server may answer from
// another of its addresses (one listening on all of them answers from the
// route's own) or from another port, and every such datagram is read, in
// the order it came, beside the destination's own.
TEST_P(UDPSocketReads, WhatAnySourceSends)
{
    const AnySource& c = GetParam();
    // The server is bound to an ephemeral port on the destination address. Where that address
    // cannot be bound, the case is skipped.
    const auto server = udpOn(c.destination);
    if (!server)
        GTEST_SKIP() << c.destination << " is not available here";
    Avemo::SocketFactory factory;
    auto socket = factory.createUdpSocket(KestrunTest::numericAddresses({c.destination}), portOf(server.get()), 3);
    ASSERT_TRUE(socket->open().ok);
    EXPECT_FALSE(socket->isConnected());
    // Writing first gives the server the client's address to reply to.
    ASSERT_EQ(socket->write(std::string("LOSS 1 0 x"), false).value, 10);
    ASSERT_TRUE(KestrunTest::waitReadable(server.get(), 5000));
    char datagram[64];
    sockaddr_storage client;
    socklen_t clientLength = sizeof client;
    ASSERT_GT(::recvfrom(server.get(), datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&client),
                         &clientLength),
              0);

    std::vector<KestrunTest::ScopedFd> senders;
    for (const std::string& other : c.others) {
        senders.push_back(udpOn(other));
        ASSERT_TRUE(senders.back()) << other;
    }
    std::vector<std::string> sent;
    for (size_t i = 0; i < senders.size(); ++i) {
        sent.push_back("FROM " + c.others[i] + " " + std::to_string(portOf(senders[i].get())));
        ASSERT_EQ(::sendto(senders[i].get(), sent.back().data(), sent.back().size(), 0,
                           reinterpret_cast<sockaddr*>(&client), clientLength),
                  ssize_t(sent.back().size()));
    }
    // The destination's own datagram is sent last, so the order check puts it after the others.
    sent.push_back("FROM THE DESTINATION");
    ASSERT_EQ(::sendto(server.get(), sent.back().data(), sent.back().size(), 0, reinterpret_cast<sockaddr*>(&client),
                       clientLength),
              ssize_t(sent.back().size()));
    for (const std::string& expected : sent) {
        // The read below has no time-out, so waiting for readability first keeps a missing
        // datagram from blocking forever.
        ASSERT_TRUE(KestrunTest::waitReadable(socket->descriptor(), 5000)) << "never read: " << expected;
        std::vector<uint8_t> reply(64);
        const Outcome<int> read = socket->read(reply, false, false);
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(std::string(reply.begin(), reply.begin() + read.value), expected);
    }
}

// The name lambda gives each instance its suffix, IPv4 or IPv6.
INSTANTIATE_TEST_SUITE_P(Loopback, UDPSocketReads,
                         ::testing::Values(AnySource{"IPv4", "127.0.0.1", {"127.0.0.1", "127.0.0.2"}},
                                           AnySource{"IPv6", "::1", {"::1"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A destination port with no taker makes the kernel answer with a refusal,
// which an unconnected socket is not told about: the later datagrams are
// all written, nothing turns up to read, and nothing is logged.
TEST(UDPSocket, ARefusedDatagramFailsNoLaterWriteOrRead)
{
    LogCapture log;
    uint16_t vacant = 0;
    {
        // The peer goes out of scope at the block's end, leaving its port with no taker.
        LoopbackUdp gone;
        vacant = gone.port();
    }
    Avemo::SocketFactory factory;
    auto socket = factory.createUdpSocket(KestrunTest::numericAddresses({"127.0.0.1"}), vacant, 3);
    ASSERT_TRUE(socket->open().ok);
    for (int i = 0; i < 5; ++i) {
        // Every one of the five writes must succeed with all 10 bytes, even after earlier
        // refusals.
        const Outcome<int> written = socket->write(std::string("LOSS 1 0 x"), false);
        ASSERT_TRUE(written.ok) << "datagram " << i << ": " << written.error.message();
        EXPECT_EQ(written.value, 10);
        // The refusal of this one comes back before the next is written.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The refusals do not make the socket readable within 100 ms.
    EXPECT_FALSE(KestrunTest::waitReadable(socket->descriptor(), 100));
    EXPECT_TRUE(socket->isOpen());
    // Nothing logged, neither for the writes nor for the refusals.
    EXPECT_TRUE(log->lines().empty()) << log->lines().front().message;
}
