// What the kernel moved for one transfer connection, taken on the report
// clock: counts before the origin never count, command lines are no
// payload, a replaced socket starts a count of its own, a closed one adds
// nothing, and a reader on another thread never mixes one socket's count
// with another's origin.
#include "suite/stages/TransferMeter.h"
#include "suite/support/IdleSocket.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using Avemo::TransferMeter;

// A socket whose kernel count the test sets (-1: unknown, as when closed).
class CountingSocket : public KestrunTest::IdleSocket {
public:
    explicit CountingSocket(int64_t count = 0) : count(count) {}
    int64_t transferredBytes(bool) override { return count.load(); }

    std::atomic<int64_t> count;
};

TEST(TransferMeter, CountsFromItsOriginWhatIsNoLine)
{
    auto socket = boost::make_shared<CountingSocket>(1); // the handshake's byte
    TransferMeter meter;
    ASSERT_TRUE(meter.start(socket, false, 300, 0));
    meter.addLineBytes(25); // the request's line, written after the start
    socket->count = 4000;
    EXPECT_FALSE(meter.take(100, false).counting) << "within the warm-up";
    socket->count = 9000;
    TransferMeter::Taken taken = meter.take(300, false);
    EXPECT_TRUE(taken.counting);
    EXPECT_EQ(taken.bytes, 0) << "what came before the origin never counts";
    meter.addLineBytes(25); // the next request's line
    socket->count = 10025;
    EXPECT_EQ(meter.take(316, false).bytes, 1000);
    // A line noted before the kernel counted it leaves the payload seeming
    // to fall back for a moment: nothing is taken back, nothing counted twice.
    meter.addLineBytes(25);
    socket->count = 10035;
    EXPECT_EQ(meter.take(332, false).bytes, 0);
    socket->count = 11050;
    EXPECT_EQ(meter.take(348, false).bytes, 1000);
}

TEST(TransferMeter, AMeasurementUnderWayEndsTheWarmUp)
{
    auto socket = boost::make_shared<CountingSocket>(500);
    TransferMeter meter;
    ASSERT_TRUE(meter.start(socket, false, 300000, 0));
    socket->count = 800;
    const TransferMeter::Taken first = meter.take(16000, true);
    EXPECT_TRUE(first.counting);
    EXPECT_EQ(first.bytes, 0);
    socket->count = 1800;
    EXPECT_EQ(meter.take(32000, true).bytes, 1000);
}

TEST(TransferMeter, ArrivalsCountFromTheStartAndHaveNoLines)
{
    auto socket = boost::make_shared<CountingSocket>(70); // the greeting's reply
    TransferMeter meter;
    ASSERT_TRUE(meter.start(socket, true, 10, 10));
    meter.addLineBytes(20); // a request goes out: no arrival
    socket->count = 1070;
    const TransferMeter::Taken taken = meter.take(20, false);
    EXPECT_TRUE(taken.counting);
    EXPECT_EQ(taken.bytes, 1000);
}

// A socket whose kernel also tells the segments that arrived and those
// queued past a hole (1,000 bytes each).
class SegmentCountingSocket : public CountingSocket {
public:
    Avemo::TransferCount transferCount(bool incoming) override
    {
        Avemo::TransferCount found = CountingSocket::transferCount(incoming);
        found.dataSegments = segments.load();
        found.outOfOrderSegments = outOfOrder.load();
        found.segmentSize = 1000;
        return found;
    }

    std::atomic<uint32_t> segments{0};
    std::atomic<uint32_t> outOfOrder{0};
};

// After a loss, what arrives past the hole counts when it arrives; the
// fill adds only the retransmitted segment. Before, the in-order count
// put the whole recovery into the take after the fill.
TEST(TransferMeter, ArrivalsPastAHoleCountWhenTheyCome)
{
    auto socket = boost::make_shared<SegmentCountingSocket>();
    TransferMeter meter;
    ASSERT_TRUE(meter.start(socket, true, 0, 0));
    socket->count = 5000;
    socket->segments = 5;
    EXPECT_EQ(meter.take(10, false).bytes, 5000);
    socket->segments = 9; // the 6th lost, 7 to 10 held
    socket->outOfOrder = 4;
    EXPECT_EQ(meter.take(20, false).bytes, 4000);
    socket->segments = 10; // the 6th retransmitted: all in order
    socket->count = 10000;
    EXPECT_EQ(meter.take(30, false).bytes, 1000);
}

TEST(TransferMeter, AReplacedSocketCountsFromItsOwnOrigin)
{
    auto first = boost::make_shared<CountingSocket>(0);
    auto second = boost::make_shared<CountingSocket>(0);
    TransferMeter meter;
    ASSERT_TRUE(meter.start(first, true, 0, 0));
    first->count = 5000;
    EXPECT_EQ(meter.take(10, false).bytes, 5000);
    first->count = 6000; // moved, but replaced before the next take
    second->count = 100;
    ASSERT_TRUE(meter.start(second, true, 20, 20));
    second->count = 400;
    const TransferMeter::Taken taken = meter.take(30, false);
    EXPECT_TRUE(taken.counting);
    EXPECT_EQ(taken.bytes, 300) << "the new socket's own bytes, none of the old one's count";

    second->count = -1; // closed
    EXPECT_EQ(meter.take(40, false).bytes, 0);
    EXPECT_TRUE(meter.take(40, false).counting);
    meter.stop();
    EXPECT_FALSE(meter.take(50, false).counting);
    EXPECT_FALSE(meter.isStarted());
}

TEST(TransferMeter, ASocketWithoutKernelCountsIsNotMetered)
{
    TransferMeter meter;
    EXPECT_FALSE(meter.start(boost::make_shared<CountingSocket>(-1), false, 0, 0));
    EXPECT_FALSE(meter.isStarted());
    EXPECT_FALSE(meter.take(10, true).counting);
}

// The worker replaces its socket again and again while the reader takes:
// every take reads one socket against that socket's own origin, so no take
// is ever more than one socket's growth since its start.
TEST(TransferMeter, ATakeOnAnotherThreadNeverMixesTwoSockets)
{
    TransferMeter meter;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> largest{0};
    std::thread reader([&] {
        int64_t now = 0;
        while (!stop.load()) {
            const int64_t bytes = meter.take(++now, true).bytes;
            if (bytes > largest.load())
                largest.store(bytes);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // Each socket's count starts far from the last one's and grows by 10.
        auto socket = boost::make_shared<CountingSocket>(int64_t(i % 2) * 1000000000);
        ASSERT_TRUE(meter.start(socket, true, 0, 0));
        socket->count += 10;
    }
    stop.store(true);
    reader.join();
    EXPECT_LE(largest.load(), 10);
}

} // namespace
