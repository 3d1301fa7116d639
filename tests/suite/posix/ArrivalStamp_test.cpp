// Replies timed when the kernel received them: the stamp in a message's
// control data, its move from the real-time clock onto the monotonic one,
// and real loopback sockets whose reader comes late, judged by the time the
// test itself held the bytes back.
#include "suite/SocketFactory.h"
#include "suite/posix/ArrivalStamp.h"
#include "suite/posix/Socket.h"

#include "suite/support/IdleSocket.h"
#include "suite/support/Loopback.h"
#include "suite/support/NumericAddresses.h"

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using Avemo::Posix::arrivalStampOf;
using Avemo::Posix::monotonicArrivalMicros;
using KestrunTest::LoopbackListener;
using KestrunTest::LoopbackUdp;
using KestrunTest::ScopedFd;

timespec at(time_t seconds, long nanos) { return timespec{seconds, nanos}; }

struct Conversion {
    const char* name;
    timespec stamp, realtimeNow, monotonicNow;
    int64_t expected;
};

TEST(ArrivalStamp, MovesTheKernelsRealTimeStampOntoTheMonotonicClock)
{
    const Conversion cases[] = {
        // 5 ms old at the read: 5 ms before the monotonic moment.
        {"age", at(1700000000, 995000000), at(1700000001, 0), at(50, 0), 50000000 - 5000},
        // The nanoseconds carry across the second, and below a microsecond
        // they are dropped alike on both clocks.
        {"carry", at(1700000000, 999999999), at(1700000001, 250999), at(7, 500000000), 7500000 - 251},
        // A stamp ahead of the moment (the real-time clock was set back in
        // between): the moment itself, never a reply from the future.
        {"ahead", at(1700000005, 0), at(1700000000, 0), at(9, 0), 9000000},
        {"now", at(1700000000, 0), at(1700000000, 0), at(3, 0), 3000000},
    };
    for (const Conversion& c : cases)
        EXPECT_EQ(monotonicArrivalMicros(c.stamp, c.realtimeNow, c.monotonicNow), c.expected) << c.name;
}

// A message's control data as the kernel lays it out.
struct Control {
    alignas(cmsghdr) unsigned char bytes[256] = {};
    msghdr message{};
    size_t used = 0;

    Control()
    {
        message.msg_control = bytes;
        message.msg_controllen = sizeof bytes;
    }
    template <typename T>
    void add(int level, int type, const T& value)
    {
        message.msg_controllen = sizeof bytes;
        cmsghdr* c = used == 0 ? CMSG_FIRSTHDR(&message)
                               : reinterpret_cast<cmsghdr*>(bytes + used);
        c->cmsg_level = level;
        c->cmsg_type = type;
        c->cmsg_len = CMSG_LEN(sizeof value);
        std::memcpy(CMSG_DATA(c), &value, sizeof value);
        used += CMSG_SPACE(sizeof value);
        message.msg_controllen = used;
    }
};

TEST(ArrivalStamp, FindsTheStampAmongTheControlData)
{
    const timespec stamp = at(1700000000, 123456789);
    timespec found{};

    Control only;
    only.add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp);
    ASSERT_TRUE(arrivalStampOf(only.message, found));
    EXPECT_EQ(found.tv_sec, stamp.tv_sec);
    EXPECT_EQ(found.tv_nsec, stamp.tv_nsec);

    // Behind a message of another kind.
    Control second;
    second.add(IPPROTO_IP, 8 /* IP_PKTINFO's number, any other kind */, int(7));
    second.add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp);
    found = {};
    ASSERT_TRUE(arrivalStampOf(second.message, found));
    EXPECT_EQ(found.tv_nsec, stamp.tv_nsec);

    // None: no control data, another kind only, a stamp the kernel left at
    // zero, a short one, or control data the kernel cut short.
    Control none;
    none.message.msg_controllen = 0;
    EXPECT_FALSE(arrivalStampOf(none.message, found));
    Control other;
    other.add(IPPROTO_IP, 8, int(7));
    EXPECT_FALSE(arrivalStampOf(other.message, found));
    Control zero;
    zero.add(SOL_SOCKET, SCM_TIMESTAMPNS, timespec{});
    EXPECT_FALSE(arrivalStampOf(zero.message, found));
    Control shortOne;
    shortOne.add(SOL_SOCKET, SCM_TIMESTAMPNS, int32_t(5));
    EXPECT_FALSE(arrivalStampOf(shortOne.message, found));
    Control cut;
    cut.add(SOL_SOCKET, SCM_TIMESTAMPNS, stamp);
    cut.message.msg_flags = MSG_CTRUNC;
    EXPECT_FALSE(arrivalStampOf(cut.message, found));
}

constexpr auto Held = std::chrono::milliseconds(80);
constexpr int64_t HeldMicros = 80000;

// A TCP socket connected to a loopback listener, with the server's end.
struct Connection {
    LoopbackListener listener;
    boost::shared_ptr<Avemo::Posix::Socket> client;
    ScopedFd server;

    Connection()
    {
        if (!listener.valid())
            return;
        client = boost::make_shared<Avemo::Posix::Socket>(boost::make_shared<Avemo::Posix::SocketApi>(),
                                                         KestrunTest::numericAddresses({"127.0.0.1"}),
                                                         listener.port(), 5, -1, -1);
        if (client->open().ok)
            server = listener.accept();
    }
    bool ready() const { return client && client->isConnected() && server; }
};

// A TCP reply that waits in the kernel before its reader comes is timed at
// its arrival: its age at the read is at least the time the test waited.
// A reply split over two segments takes the time of the segment that
// completed it.
TEST(ArrivalStamp, ATcpReplyIsTimedWhenItsLastPieceArrived)
{
    Connection c;
    ASSERT_TRUE(c.ready());
    Avemo::Posix::Socket* client = c.client.get();
    const ScopedFd& server = c.server;
    EXPECT_EQ(client->latestArrivalAgeMicros(), -1);
    ASSERT_TRUE(client->stampArrivals());
    std::vector<uint8_t> line(64);
    ASSERT_TRUE(KestrunTest::waitForKernelStamps());

    ASSERT_EQ(::send(server.get(), "PONG 1\n", 7, 0), 7);
    std::this_thread::sleep_for(Held);
    ASSERT_EQ(client->readLine(line.data(), line.size()).value, 7);
    const int64_t age = client->latestArrivalAgeMicros();
    EXPECT_GE(age, HeldMicros) << "the reply was timed when it was read";
    EXPECT_LT(age, HeldMicros + 5000000);

    // Two pieces Held apart, read Held after the second: the second's age,
    // which is no more than the time since the test sent it.
    ASSERT_EQ(::send(server.get(), "PONG", 4, 0), 4);
    std::this_thread::sleep_for(Held);
    const auto second = std::chrono::steady_clock::now();
    ASSERT_EQ(::send(server.get(), " 2\n", 3, 0), 3);
    std::this_thread::sleep_for(Held);
    ASSERT_EQ(client->readLine(line.data(), line.size()).value, 7);
    const int64_t split = client->latestArrivalAgeMicros();
    const int64_t sinceSecond =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - second).count();
    EXPECT_GE(split, HeldMicros);
    EXPECT_LE(split, sinceSecond + 100) << "timed by the first piece, not the one that completed the line";

    // On the engine's clock: the arrival, that long before now.
    EXPECT_EQ(client->arrivedAt([] { return int64_t(1000000000); }) <= 1000000000 - HeldMicros, true);
}

TEST(ArrivalStamp, AnEchoIsTimedWhenItArrived)
{
    LoopbackUdp server;
    ASSERT_NE(server.port(), 0);
    Avemo::SocketFactory factory;
    auto socket = factory.createUdpSocket(KestrunTest::numericAddresses({"127.0.0.1"}), server.port(), 3);
    ASSERT_TRUE(socket->open().ok);
    ASSERT_TRUE(socket->stampArrivals());
    ASSERT_TRUE(KestrunTest::waitForKernelStamps());
    ASSERT_EQ(socket->write(std::string("LOSS"), false).value, 4);
    // The peer answers the datagram's sender at once; the reader comes later.
    ASSERT_TRUE(KestrunTest::waitReadable(server.fd(), 5000));
    char echo[16] = {};
    sockaddr_storage sender;
    socklen_t senderLength = sizeof sender;
    ASSERT_EQ(::recvfrom(server.fd(), echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength), 4);
    ASSERT_EQ(::sendto(server.fd(), "RECV", 4, 0, reinterpret_cast<sockaddr*>(&sender), senderLength), 4);
    std::this_thread::sleep_for(Held);
    ASSERT_EQ(socket->read(echo, sizeof echo, false, false).value, 4);
    EXPECT_EQ(std::string(echo, 4), "RECV");
    EXPECT_GE(socket->latestArrivalAgeMicros(), HeldMicros);
}

// A socket that never asked for stamps (the transfer paths) keeps none.
TEST(ArrivalStamp, ReadsWithoutStampsKeepNoArrival)
{
    Connection c;
    ASSERT_TRUE(c.ready());
    Avemo::Posix::Socket* client = c.client.get();
    const ScopedFd& server = c.server;
    ASSERT_EQ(::send(server.get(), "DATA", 4, 0), 4);
    char bytes[8];
    ASSERT_EQ(client->read(bytes, sizeof bytes, false, false).value, 4);
    EXPECT_EQ(client->latestArrivalAgeMicros(), -1);
    EXPECT_EQ(client->arrivedAt([] { return int64_t(12345); }), 12345);
}

// A thread preempted between its reading of the engine's clock and its
// reading of the stamp's age: the arrival must never be put early (an echo
// that its server held 10 ms read 9.88 ms so), and no later than the
// readings' bracket once they come close again. The socket's age follows a
// scripted clock, which jumps after a reading where the scheduler took the
// thread away.
struct PreemptedCase {
    const char* name;
    std::vector<int64_t> jumps; // after each reading, of the clock or the age, in turn
    int64_t latestBy;           // how late the arrival may be put
};

class ArrivalOnTheEnginesClock : public testing::TestWithParam<PreemptedCase> {};

TEST_P(ArrivalOnTheEnginesClock, IsNeverPutEarlyByAPreemption)
{
    struct ScriptedClock {
        int64_t now = 5000000;
        std::vector<int64_t> jumps;
        size_t readings = 0;
        int64_t read()
        {
            const int64_t value = now;
            now += readings < jumps.size() ? jumps[readings] : 1;
            ++readings;
            return value;
        }
    };
    struct AgedSocket : KestrunTest::IdleSocket {
        ScriptedClock* clock = nullptr;
        int64_t arrival = 0;
        int64_t latestArrivalAgeMicros() override { return clock->read() - arrival; }
    };
    const PreemptedCase& c = GetParam();
    ScriptedClock clock;
    clock.jumps = c.jumps;
    AgedSocket socket;
    socket.clock = &clock;
    socket.arrival = clock.now - 10000;
    const int64_t arrived = socket.arrivedAt([&] { return clock.read(); });
    EXPECT_GE(arrived, socket.arrival) << "put early";
    EXPECT_LE(arrived, socket.arrival + c.latestBy);
}

INSTANTIATE_TEST_SUITE_P(
    Preemptions, ArrivalOnTheEnginesClock,
    testing::Values(PreemptedCase{"None", {}, 20},
                    // Taken away for 120 us once, then the readings come close.
                    PreemptedCase{"BetweenTheClockAndTheAge", {120}, 20},
                    PreemptedCase{"BetweenTheAgeAndTheClock", {1, 120}, 20},
                    PreemptedCase{"TwiceInARow", {120, 1, 300}, 20},
                    // Never close: late by a preemption, still never early.
                    PreemptedCase{"AtEveryReading", {120, 120, 120, 120, 120, 120, 120}, 240}),
    [](const testing::TestParamInfo<PreemptedCase>& info) { return std::string(info.param.name); });

} // namespace
