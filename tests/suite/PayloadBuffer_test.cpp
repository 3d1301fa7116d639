/*
 * Checks PayloadBuffer, which fills a given number of bytes from a seed and hands out either
 * pointers into that fill (get) or copies of a slice (copy). Requests for zero bytes or for more
 * than the size are refused and logged. The same seed gives the same bytes.
 */
#include "support/LogCapture.h"
#include "suite/PayloadBuffer.h"
#include "suite/posix/ThreadFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace {

TEST(PayloadBuffer, NeverHoldsZeroAndCoversEveryOtherByte)
{
    Avemo::Posix::ThreadFactory threads;
    Avemo::PayloadBuffer buffer(1 << 20, 12345, threads);
    const uint8_t* all = buffer.get(buffer.size());
    ASSERT_NE(all, nullptr);
    // counts is indexed by byte value.
    std::array<uint32_t, 256> counts{};
    for (uint32_t i = 0; i < buffer.size(); ++i)
        ++counts[all[i]];
    EXPECT_EQ(counts[0], 0u);
    // Uniform over 1..255: about 4112 of each value in 1 MiB.
    for (int value = 1; value < 256; ++value) {
        EXPECT_GT(counts[value], 3500u) << value;
        EXPECT_LT(counts[value], 4700u) << value;
    }
}

TEST(PayloadBuffer, RefusesZeroAndOversizedRequestsWithTheirMessages)
{
    // The capture takes the buffer's log messages so that their levels and text can be counted.
    KestrunTest::LogCapture log;
    Avemo::Posix::ThreadFactory threads;
    Avemo::PayloadBuffer buffer(1024, 1, threads);

    // A zero-byte request is logged as info, and a request past the size is logged as a warning.
    // copy refuses the same two cases with an empty vector.
    EXPECT_EQ(buffer.get(0), nullptr);
    EXPECT_EQ(log->count(Avemo::LogInfo, "Unprocessable request for 0 bytes from buffer"), 1u);
    EXPECT_EQ(buffer.get(1025), nullptr);
    EXPECT_EQ(log->count(Avemo::LogWarning, "Buffer is too small to fulfill request - requested 1025, have 1024"),
              1u);
    EXPECT_TRUE(buffer.copy(1025).empty());
    EXPECT_TRUE(buffer.copy(0).empty());
}

TEST(PayloadBuffer, SlicesStayInsideTheBuffer)
{
    Avemo::Posix::ThreadFactory threads;
    Avemo::PayloadBuffer buffer(1024, 7, threads);
    const uint8_t* start = buffer.get(1024);
    EXPECT_NE(start, nullptr);
    // The whole buffer has only one place to start.
    EXPECT_EQ(buffer.get(1024), start);

    bool moved = false;
    // A 100-byte slice of 1024 has 925 possible starts. Each slice must end inside the buffer, and
    // at least one of the 200 must start somewhere other than the beginning.
    for (int i = 0; i < 200; ++i) {
        const uint8_t* slice = buffer.get(100);
        ASSERT_GE(slice, start);
        ASSERT_LE(slice + 100, start + 1024);
        moved = moved || slice != start;
    }
    EXPECT_TRUE(moved);

    const std::vector<uint8_t> copied = buffer.copy(300);
    ASSERT_EQ(copied.size(), 300u);
    // The copy must match 300 bytes found somewhere in the buffer.
    EXPECT_TRUE(std::search(start, start + 1024, copied.begin(), copied.end()) != start + 1024);
}

TEST(PayloadBuffer, SameSeedSameBytes)
{
    Avemo::Posix::ThreadFactory threads;
    Avemo::PayloadBuffer a(4096, 99, threads);
    Avemo::PayloadBuffer b(4096, 99, threads);
    Avemo::PayloadBuffer c(4096, 100, threads);
    // Asking for the full size has only one possible start, so each call to a.get(4096) returns
    // the same pointer.
    EXPECT_TRUE(std::equal(a.get(4096), a.get(4096) + 4096, b.get(4096)));
    EXPECT_FALSE(std::equal(a.get(4096), a.get(4096) + 4096, c.get(4096)));
}

} // namespace
