// The bytes a download connection received, counted when they arrive: a
// loss holds the segments after the hole out of the kernel's in-order
// count until the retransmission fills it, and they must count when they
// came, not all at once at the fill. Each row is one reading of the
// kernel's counts (segments of 1,000 bytes) and what has arrived by then.
#include "suite/stages/ArrivedBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Avemo::ArrivedBytes;
using Avemo::TransferCount;

struct Reading {
    int64_t inOrder;
    uint32_t segments;
    uint32_t outOfOrder;
    int64_t arrived; // the truth: every byte received, in order or not
};

TransferCount count(const Reading& reading, uint32_t base = 0)
{
    TransferCount found;
    found.bytes = reading.inOrder;
    found.dataSegments = base + reading.segments;
    found.outOfOrderSegments = base + reading.outOfOrder;
    found.segmentSize = 1000;
    return found;
}

void follow(const std::vector<Reading>& readings, uint32_t base)
{
    ArrivedBytes arrived;
    arrived.start(count(readings.front(), base));
    for (size_t i = 1; i < readings.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(arrived.arrived(count(readings[i], base)), readings[i].arrived);
    }
}

TEST(ArrivedBytes, SegmentsPastAHoleCountWhenTheyArrive)
{
    const std::vector<Reading> readings = {
        {0, 0, 0, 0},
        {10000, 10, 0, 10000}, // in order
        {10000, 14, 4, 14000}, // segment 11 lost, 12 to 15 held
        {10000, 19, 9, 19000}, // 16 to 20 held too
        {22000, 22, 9, 22000}, // 11 fills the hole, 21 and 22 in order
        {30000, 30, 9, 30000},
        {35000, 38, 12, 38000}, // 5 in order, a loss, 3 held: in one reading
        {41000, 41, 12, 41000}, // the fill and 2 more
        {41000, 41, 12, 41000}, // nothing came
    };
    follow(readings, 0);
    // The kernel's segment counts are 32 bits wide: a wrap changes nothing.
    follow(readings, UINT32_MAX - 20);
}

// Where the kernel gives no segment counts, the in-order count stands.
TEST(ArrivedBytes, WithoutSegmentCountsTheInOrderCountStands)
{
    ArrivedBytes arrived;
    TransferCount reading;
    reading.bytes = 100;
    arrived.start(reading);
    reading.bytes = 5000;
    EXPECT_EQ(arrived.arrived(reading), 5000);
    reading.bytes = -1;
    EXPECT_EQ(arrived.arrived(reading), -1) << "a closed socket reads as unknown";
}

// A receiver with losses at random: at every reading the count lies
// between what arrived in order and what arrived at all, above it by no
// more than a couple of segments and what the kernel's segment counts
// cannot tell (a short segment, such as a reply's end, that arrives while
// a hole is open counts as a whole one); once every hole is filled and the
// queues' memory is free, it is exact.
TEST(ArrivedBytes, NeverCountsMoreThanArrivedAndCatchesUpWhenTheHolesFill)
{
    constexpr int64_t Size = 1448;
    uint64_t seed = 88172645463325252ull;
    const auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE(run);
        std::vector<bool> received(4000, false);
        std::vector<int64_t> length(received.size(), Size);
        for (size_t i = 0; i < length.size(); ++i)
            if (next() % 50 == 0)
                length[i] = 1 + int64_t(next() % Size);
        TransferCount kernel;
        kernel.bytes = 0;
        kernel.segmentSize = Size;
        ArrivedBytes arrived;
        arrived.start(kernel);
        size_t sent = 0, inOrder = 0;
        int64_t truth = 0;
        int64_t shortHeld = 0; // what short segments that came while a hole was open lack of whole ones
        std::vector<size_t> lost;
        while (inOrder < received.size()) {
            // One reading's worth of segments: new ones, some lost, and the
            // retransmissions of earlier losses.
            int64_t shortfall = 0;
            const uint32_t outOfOrder = kernel.outOfOrderSegments;
            const bool holeOpen = inOrder < sent;
            for (int k = 0; k < 20; ++k) {
                size_t segment = received.size();
                if (!lost.empty() && next() % 4 == 0) {
                    segment = lost.front();
                    lost.erase(lost.begin());
                } else if (sent < received.size()) {
                    segment = sent++;
                    if (next() % 30 == 0) {
                        lost.push_back(segment);
                        continue;
                    }
                } else if (!lost.empty()) {
                    segment = lost.front();
                    lost.erase(lost.begin());
                } else {
                    break;
                }
                received[segment] = true;
                truth += length[segment];
                ++kernel.dataSegments;
                shortfall += Size - length[segment];
                if (segment != inOrder)
                    ++kernel.outOfOrderSegments;
                while (inOrder < received.size() && received[inOrder])
                    kernel.bytes += length[inOrder++];
            }
            if (holeOpen || kernel.outOfOrderSegments != outOfOrder)
                shortHeld += shortfall;
            // The queue past the holes in memory, with the kernel's
            // overhead; the reader keeps up, so nothing waits in order.
            kernel.receiveMemory = (truth - kernel.bytes) * 3 / 2;
            const int64_t counted = arrived.arrived(kernel);
            ASSERT_GE(counted, kernel.bytes);
            ASSERT_LE(counted, truth + 2 * Size + shortHeld);
        }
        EXPECT_EQ(arrived.arrived(kernel), truth) << "the queues are empty: nothing is held";
    }
}

} // namespace
