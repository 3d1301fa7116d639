// Reply lines as a server may really send them: split over reads anywhere,
// two in one segment, longer than the reply's buffer, cut off by a close,
// or trickled slower than the time-out allows.
#include "suite/ISocket.h"
#include "suite/LineReader.h"
#include "suite/posix/Socket.h"
#include "suite/posix/SocketApi.h"

#include "suite/support/IdleSocket.h"
#include "suite/support/LogCapture.h"
#include "suite/support/Loopback.h"
#include "suite/support/NumericAddresses.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

// Hands out the scripted pieces, one per read, then the end of the stream.
class ScriptedSocket : public KestrunTest::IdleSocket {
public:
    explicit ScriptedSocket(std::deque<std::string> pieces) : m_pieces(std::move(pieces)) {}
    Avemo::Outcome<int> read(void* buffer, size_t length, bool, bool) override
    {
        ++reads;
        if (m_pieces.empty())
            return Avemo::Outcome<int>::success(0);
        std::string& piece = m_pieces.front();
        const size_t n = std::min(length, piece.size());
        piece.copy(static_cast<char*>(buffer), n);
        piece.erase(0, n);
        if (piece.empty())
            m_pieces.pop_front();
        return Avemo::Outcome<int>::success(int(n));
    }

    int reads = 0;

private:
    std::deque<std::string> m_pieces;
};

std::string readLine(Avemo::ISocket& socket, size_t size = 4095)
{
    std::vector<uint8_t> buffer(size);
    const Avemo::Outcome<int> got = socket.readLine(buffer.data(), buffer.size());
    EXPECT_TRUE(got.ok) << got.error.message();
    return std::string(buffer.begin(), buffer.begin() + (got.ok ? got.value : 0));
}

TEST(LineReader, RepliesSplitAtEveryPositionComeOutWholeAndInOrder)
{
    // Two replies as one byte stream, cut into two reads at every position:
    // the first piece may end anywhere in either reply.
    const std::string first = "HELLO kestrun-testserver 1.0.0 testserver\n";
    const std::string second = "\xEF\x0B" "PONG 1\n";
    const std::string stream = first + second;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        ScriptedSocket socket({stream.substr(0, cut), stream.substr(cut)});
        EXPECT_EQ(readLine(socket), first);
        EXPECT_EQ(readLine(socket), second);
        EXPECT_EQ(socket.reads, 2);
        EXPECT_EQ(readLine(socket), "") << "then the peer's end";
    }
}

TEST(LineReader, TwoRepliesInOneSegmentNeedOneRead)
{
    ScriptedSocket socket({"OK INITPLOSS\nPLOSS 5 0 4\n"});
    EXPECT_EQ(readLine(socket), "OK INITPLOSS\n");
    EXPECT_EQ(readLine(socket), "PLOSS 5 0 4\n");
    EXPECT_EQ(socket.reads, 1);
}

TEST(LineReader, AReplyIsCappedAtItsBufferAndTheRestOfItsLineIsDropped)
{
    ScriptedSocket socket({"TRACEROUTE 0123456789", "abcdef\nNEXT\n"});
    EXPECT_EQ(readLine(socket, 12), "TRACEROUTE 0");
    EXPECT_EQ(readLine(socket, 12), "NEXT\n") << "framing holds after an overlong line";

    // Exactly the buffer with its line feed is a whole reply.
    ScriptedSocket exact({"ABC\nDEF\n"});
    EXPECT_EQ(readLine(exact, 4), "ABC\n");
    EXPECT_EQ(readLine(exact, 4), "DEF\n");
}

TEST(LineReader, APeerThatClosesMidLineGivesWhatCame)
{
    ScriptedSocket socket({"HELLO 2.10 (2.10.3) b"});
    EXPECT_EQ(readLine(socket), "HELLO 2.10 (2.10.3) b");
    EXPECT_EQ(readLine(socket), "");
}

TEST(LineReader, BufferedReadsTakeTheKeptBytesFirst)
{
    // The acknowledgement of the upload statistics and the first report in
    // one segment: the report must not be lost to the reader of reports.
    ScriptedSocket socket({"OK UPLOAD_STATS\n{\"i\":1}\n", "{\"i\":2}\n"});
    EXPECT_EQ(readLine(socket), "OK UPLOAD_STATS\n");
    char buffer[64];
    Avemo::Outcome<int> got = socket.readBuffered(buffer, sizeof buffer, false, false);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(std::string(buffer, size_t(got.value)), "{\"i\":1}\n");
    got = socket.readBuffered(buffer, sizeof buffer, false, false);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(std::string(buffer, size_t(got.value)), "{\"i\":2}\n");
}

// Over a real connection: a reply trickled a byte at a time, each byte well
// within the receive time-out but the whole not, fails at the time-out.
TEST(LineReader, TheWholeWaitForOneReplyIsBoundedByTheTimeOut)
{
    KestrunTest::LogCapture log;
    KestrunTest::LoopbackListener listener;
    ASSERT_TRUE(listener.valid());
    auto socket = boost::make_shared<Avemo::Posix::Socket>(boost::make_shared<Avemo::Posix::SocketApi>(),
                                                           KestrunTest::numericAddresses({"127.0.0.1"}),
                                                           listener.port(), 1, -1, -1);
    ASSERT_TRUE(socket->open().ok);
    EXPECT_EQ(socket->receiveTimeoutMicros(), 1000000);
    KestrunTest::ScopedFd peer = listener.accept();
    ASSERT_TRUE(peer);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int i = 0; i < 40 && !done; ++i) {
            ::send(peer.get(), "A", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> buffer(4095);
    const Avemo::Outcome<int> got = socket->readLine(buffer.data(), buffer.size());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    done = true;
    trickle.join();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error.code(), 25);
    EXPECT_EQ(got.error.subcode(), EAGAIN);
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 3000) << "each piece must not restart the time-out";
}

} // namespace

// Before a request whose reply is read next, whatever has arrived is no
// reply to it: kept lines go, and a line cut short by the drop is skipped
// to its end when its rest comes, so the next reply is the request's own.
TEST(LineReader, DiscardingDropsKeptLinesAndTheRestOfACutOne)
{
    ScriptedSocket socket({"HELLO a 1.0.0 b\nNOTICE extra\nYOUR", "IP cut\n", "PONG 5\n"});
    EXPECT_EQ(readLine(socket), "HELLO a 1.0.0 b\n");
    EXPECT_EQ(socket.discardArrived(), std::string("NOTICE extra\nYOUR").size());
    EXPECT_EQ(readLine(socket), "PONG 5\n");
    // Nothing kept: nothing dropped, and the next line is whole.
    ScriptedSocket whole({"OK\n", "PLOSS 3\n"});
    EXPECT_EQ(readLine(whole), "OK\n");
    EXPECT_EQ(whole.discardArrived(), 0u);
    EXPECT_EQ(readLine(whole), "PLOSS 3\n");
}

// Over a real connection the drop also takes what waits in the kernel, and
// never waits for more; a line of its own within its bound comes next.
TEST(LineReader, DiscardingTakesWhatArrivedWithoutWaiting)
{
    KestrunTest::LoopbackListener listener;
    ASSERT_TRUE(listener.valid());
    auto socket = boost::make_shared<Avemo::Posix::Socket>(boost::make_shared<Avemo::Posix::SocketApi>(),
                                                           KestrunTest::numericAddresses({"127.0.0.1"}),
                                                           listener.port(), 3, -1, -1);
    ASSERT_TRUE(socket->open().ok);
    KestrunTest::ScopedFd peer = listener.accept();
    ASSERT_TRUE(peer);
    const std::string stale = "OK INITPLOSS\nPLOSS 1\nPLOSS 2\n";
    ASSERT_EQ(::send(peer.get(), stale.data(), stale.size(), MSG_NOSIGNAL), ssize_t(stale.size()));
    std::vector<uint8_t> buffer(1024);
    ASSERT_TRUE(socket->readLine(buffer.data(), buffer.size()).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the rest is in the kernel by now
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GE(socket->discardArrived(), std::string("PLOSS 1\nPLOSS 2\n").size());
    EXPECT_EQ(socket->discardArrived(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_EQ(::send(peer.get(), "PLOSS 3\n", 8, MSG_NOSIGNAL), 8);
    const Avemo::Outcome<int> got = socket->readLine(buffer.data(), buffer.size(), 1000000);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got.value), "PLOSS 3\n");
}
