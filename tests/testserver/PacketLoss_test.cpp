// Packet loss: registrations over TCP, LOSS datagrams over UDP on the same
// port, PLOSS counts and RECV echoes, with the drop and duplicate knobs.
#include "common/ServerProcess.h"
#include "testserver/ProtocolClient.h"

#include "testserver/LossRegistry.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace TestServerSupport;

namespace {

// Not connected: it takes a datagram from any address and port, and says
// which port the last one came from.
class UdpClient {
public:
    explicit UdpClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        m_server.sin_family = AF_INET;
        m_server.sin_port = htons(static_cast<uint16_t>(port));
        m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpClient() { ::close(m_fd); }
    void send(const std::string& text)
    {
        EXPECT_EQ(::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&m_server),
                           sizeof m_server),
                  ssize_t(text.size()));
    }
    std::optional<std::string> receive(int timeoutMs = 1000)
    {
        pollfd watch{m_fd, POLLIN, 0};
        if (poll(&watch, 1, timeoutMs) <= 0) return std::nullopt;
        char buffer[1024];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
        m_lastSourcePort = ntohs(from.sin_port);
        return n > 0 ? std::optional<std::string>(std::string(buffer, size_t(n))) : std::nullopt;
    }
    int lastSourcePort() const { return m_lastSourcePort; }

private:
    int m_fd = -1;
    sockaddr_in m_server{};
    int m_lastSourcePort = 0;
};

// Loopback does not lose datagrams, but the server reads them on another
// thread; ask until the count settles.
std::string settledPloss(Session& session, const std::string& expected)
{
    std::string reply;
    for (int i = 0; i < 50 && reply != expected; ++i) {
        reply = session.ask("PLOSS").value_or("");
        if (reply != expected) usleep(20000);
    }
    return reply;
}

// Sequence 0..11 with 5 sent twice (a real duplicate): 13 arrivals. Every
// 4th arrival is dropped (4, 8, 12 = sequences 3, 7, 10) and every 5th is
// counted twice (arrival 5 = sequence 4, arrival 10 = sequence 8).
TEST(TestServerPacketLoss, CountsWithDropsAndDuplicates)
{
    ServerProcess server({"--drop-every", "4", "--duplicate-every", "5"});
    Session session(server.port(), Mode::Aes, "lossy");
    EXPECT_EQ(session.ask("PLOSS").value_or("").rfind("ERROR", 0), 0u);  // nothing registered yet
    EXPECT_EQ(session.ask("ME 1234567 1234567"), "OK ME 1234567");
    EXPECT_EQ(session.ask("PLOSS"), "PLOSS 0");
    UdpClient udp(server.port());
    for (int sequence : {0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9, 10, 11}) {
        udp.send("LOSS 1234567 " + std::to_string(sequence) + " lossy\n");
    }
    udp.send("LOSS 7654321 0 someone-else\n");  // not registered: not counted
    // 13 arrivals, 3 dropped, 2 doubled: 12 received; duplicates are the
    // real one (5) and the two doubled copies; highest 11.
    EXPECT_EQ(settledPloss(session, "PLOSS 12 3 11"), "PLOSS 12 3 11");
    session.client().closeNow();
    const auto record = server.findRecord("ploss", "clientId", "lossy");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("arrived").as_int64(), 13);
    EXPECT_EQ(record->at("dropped").as_int64(), 3);
    EXPECT_EQ(record->at("received").as_int64(), 12);
    EXPECT_EQ(record->at("duplicates").as_int64(), 3);
    EXPECT_EQ(record->at("highest").as_int64(), 11);
    EXPECT_EQ(record->at("registeredBy").as_string(), "ME");
}

// INITPLOSS carries no id: the server learns it from the first datagram of
// the same client id, and timed datagrams are echoed with the counts.
TEST(TestServerPacketLoss, InitplossBindsByClientIdAndEchoesTimedDatagrams)
{
    ServerProcess server;
    Session other(server.port(), Mode::Plain, "other-client");
    Session session(server.port(), Mode::Rotation, "suite-42", 9);
    EXPECT_EQ(other.ask("INITPLOSS"), "OK INITPLOSS");
    EXPECT_EQ(session.ask("INITPLOSS"), "OK INITPLOSS");
    UdpClient udp(server.port());
    udp.send("LOSS 2000000 0 suite-42 111\n");
    EXPECT_EQ(udp.receive(), "RECV 2000000 111 [1 0 0]");
    udp.send("LOSS 2000000 1 suite-42 222\n");
    EXPECT_EQ(udp.receive(), "RECV 2000000 222 [2 1 0]");
    udp.send("LOSS 2000000 1 suite-42\n");  // untimed: counted, not echoed
    EXPECT_FALSE(udp.receive(200).has_value());
    EXPECT_EQ(settledPloss(session, "PLOSS 3 1 1"), "PLOSS 3 1 1");
    EXPECT_EQ(other.ask("PLOSS"), "PLOSS 0");
}

// Each echo leaves the delay after its own datagram came: a burst of
// datagrams is echoed as a burst, the delay later, in order.
TEST(TestServerPacketLoss, EchoesLeaveTheDelayAfterTheirDatagram)
{
    ServerProcess server({"--echo-delay-ms", "150"});
    Session session(server.port(), Mode::Plain, "delayed");
    EXPECT_EQ(session.ask("ME 3000000 3000000"), "OK ME 3000000");
    UdpClient udp(server.port());
    const auto sent = std::chrono::steady_clock::now();
    for (int sequence = 0; sequence < 3; ++sequence) {
        udp.send("LOSS 3000000 " + std::to_string(sequence) + " delayed " + std::to_string(100 + sequence) + "\n");
    }
    EXPECT_FALSE(udp.receive(100).has_value()) << "an echo left before its delay";
    for (int sequence = 0; sequence < 3; ++sequence) {
        EXPECT_EQ(udp.receive(), "RECV 3000000 " + std::to_string(100 + sequence) + " [" +
                                     std::to_string(sequence + 1) + " " + std::to_string(sequence) + " 0]");
    }
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

// The echoes leave from the port the datagrams came to, or with --echo-port
// from a socket of their own (a free port with "any"), which the start
// record names.
TEST(TestServerPacketLoss, EchoesLeaveFromTheEchoPort)
{
    for (const bool ownPort : {false, true}) {
        SCOPED_TRACE(ownPort ? "--echo-port any" : "no --echo-port");
        ServerProcess server(ownPort ? std::vector<std::string>{"--echo-port", "any"} : std::vector<std::string>{});
        ASSERT_TRUE(server.running());
        const auto started = server.records("listening");
        ASSERT_EQ(started.size(), 1u);
        const int64_t echoPort = started.front().at("echoPort").as_int64();
        if (ownPort) {
            EXPECT_NE(echoPort, server.port());
            EXPECT_GT(echoPort, 0);
        } else {
            EXPECT_EQ(echoPort, server.port());
        }
        Session session(server.port(), Mode::Plain, "elsewhere");
        EXPECT_EQ(session.ask("ME 4000000 4000000"), "OK ME 4000000");
        UdpClient udp(server.port());
        for (int sequence = 0; sequence < 3; ++sequence) {
            udp.send("LOSS 4000000 " + std::to_string(sequence) + " elsewhere " + std::to_string(500 + sequence) + "\n");
            EXPECT_EQ(udp.receive(), "RECV 4000000 " + std::to_string(500 + sequence) + " [" +
                                         std::to_string(sequence + 1) + " " + std::to_string(sequence) + " 0]");
            EXPECT_EQ(udp.lastSourcePort(), echoPort);
        }
        EXPECT_EQ(settledPloss(session, "PLOSS 3 0 2"), "PLOSS 3 0 2");
    }
}

TEST(TestServerPacketLoss, DatagramTextsParseOrAreRejected)
{
    using Avemo::TestServer::parseLossDatagram;
    const auto withEmptyId = parseLossDatagram("LOSS 5 0 \n");
    ASSERT_TRUE(withEmptyId);
    EXPECT_EQ(withEmptyId->clientId, "");
    EXPECT_FALSE(withEmptyId->clientTime);
    const auto timed = parseLossDatagram("LOSS -3 7  99\n");
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->id, -3);
    EXPECT_EQ(timed->clientTime, 99);
    for (const char* bad : {"LOSS 1 2", "LOSS x 2 c", "LOSS 1 -2 c", "LOSS 1 2 c notanumber", "PING 1 2 c",
                            "LOSS 99999999999 1 c", ""}) {
        EXPECT_FALSE(parseLossDatagram(bad)) << bad;
    }
}

} // namespace
