// The test server times each line from the recv that brought it: the
// arrival bookkeeping must follow consumed bytes, survive a partial line
// that never lets the list empty, and stay the same size however long the
// stream runs.
#include "testserver/ReceiveBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Avemo::TestServer::ReceiveBuffer;

class Pair {
public:
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0); }
    ~Pair()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    void send(const std::string& text) { ASSERT_EQ(::send(m_fds[1], text.data(), text.size(), 0), ssize_t(text.size())); }
    int reader() const { return m_fds[0]; }

private:
    int m_fds[2] = {-1, -1};
};

TEST(ReceiveBuffer, EachByteKeepsTheArrivalOfTheRecvThatBroughtIt)
{
    Pair pair;
    ReceiveBuffer buffer(4096);
    pair.send("PING 1\nPI");
    ASSERT_EQ(buffer.fill(pair.reader()), 9);
    const int64_t first = buffer.lastArrival();
    ASSERT_GT(first, 0);
    usleep(2000);
    pair.send("NG 2\n");
    ASSERT_EQ(buffer.fill(pair.reader()), 5);
    const int64_t second = buffer.lastArrival();
    EXPECT_GT(second, first);

    EXPECT_EQ(buffer.arrivalOf(0), first);
    EXPECT_EQ(buffer.arrivalOf(8), first);  // "PI" came with the first recv
    EXPECT_EQ(buffer.arrivalOf(9), second); // "NG 2\n" with the second
    EXPECT_EQ(buffer.arrivalOf(14), 0);     // past the pending bytes

    buffer.consume(7); // "PING 1\n"
    EXPECT_EQ(buffer.arrivalOf(0), first);
    EXPECT_EQ(buffer.arrivalOf(2), second);
    buffer.consume(7);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.lastArrival(), 0) << "nothing pending, nothing remembered";
}

TEST(ReceiveBuffer, APartialLineLeftPendingForeverStillTimesItsOwnBytes)
{
    Pair pair;
    ReceiveBuffer buffer(4096);
    // Every recv completes one line and starts the next, so some byte is
    // always pending and the arrival list never empties by itself.
    pair.send("x");
    ASSERT_EQ(buffer.fill(pair.reader()), 1);
    for (int i = 0; i < 10000; ++i) {
        pair.send("\ny");
        // The buffer's end may leave room for one byte only: a second recv
        // brings the rest.
        while (buffer.size() < 3)
            ASSERT_GT(buffer.fill(pair.reader()), 0);
        const int64_t latest = buffer.lastArrival();
        buffer.consume(2); // the finished line, up to its line end
        ASSERT_EQ(buffer.size(), 1u);
        ASSERT_EQ(buffer.arrivalOf(0), latest) << "the pending byte belongs to the latest recv, at line " << i;
    }
}

} // namespace
