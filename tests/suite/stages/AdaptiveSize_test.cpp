/*
 * Checks AdaptiveSize, built by forDownload or forUpload from a block size, first for its starting
 * value and ceiling and then for how adapt moves the value. A step no longer than the interval
 * multiplies the value up, a longer one divides it down, and it is kept between 1,480 and the
 * ceiling. A value that starts below 1,480 is not shrunk. Expected values are truncated products:
 * 4,096 × 1.2 = 4,915.2 gives 4,915.
 */
#include "suite/stages/AdaptiveSize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Avemo::AdaptiveSize;

constexpr int64_t kInterval = 16666;
constexpr int64_t kQuick = kInterval;    // exactly one interval still counts as quick
// The smallest step that counts as slow, so kQuick and kSlow pin the boundary between growing and
// shrinking.
constexpr int64_t kSlow = kInterval + 1;

// Takes the size by value, so each case's start is left untouched. Returns the starting value
// followed by the value after each of count adapt calls, so count + 1 entries.
std::vector<uint32_t> walk(AdaptiveSize size, int64_t step, int count)
{
    std::vector<uint32_t> values{size.value()};
    for (int i = 0; i < count; ++i) {
        size.adapt(step, kInterval);
        values.push_back(size.value());
    }
    return values;
}

TEST(AdaptiveSize, DownloadSizesFromBlockSize)
{
    struct Case {
        uint32_t blockSize;
        uint32_t initial;
        uint32_t size;
        uint32_t limit;
    };
    // Block size 0 keeps the default ceiling of 32,768. Any other block size becomes the ceiling,
    // raised to at least 1,480 and capped at 1,048,576. The starting value is the initial one
    // clipped down to that ceiling: with block size 1,000, 4,096 becomes 1,480.
    const Case cases[] = {
        {0, 4096, 4096, 32768},          // default limit, constructor size
        {0, 500, 500, 32768},            // the primer's size survives
        {1000, 4096, 1480, 1480},        // raised to one Ethernet payload
        {2000, 4096, 2000, 2000},
        {20000, 4096, 4096, 20000},
        {2000000, 4096, 4096, 1048576},  // capped at 1 MiB
        {1000, 500, 500, 1480},          // a fixed small size is never raised
    };
    for (const Case& c : cases) {
        const AdaptiveSize size = AdaptiveSize::forDownload(c.blockSize, c.initial);
        EXPECT_EQ(size.value(), c.size) << c.blockSize << "/" << c.initial;
        EXPECT_EQ(size.ceiling(), c.limit) << c.blockSize << "/" << c.initial;
    }
}

TEST(AdaptiveSize, UploadSizesFromBlockSize)
{
    struct Case {
        uint32_t blockSize;
        uint32_t chunk;
        uint32_t sendBuffer;
    };
    // Upload follows the same rule, with a chunk of at most 4,096 and a default send buffer of
    // 327,680 for block size 0.
    const Case cases[] = {
        {0, 4096, 327680},
        {1000, 1480, 1480},
        {2000, 2000, 2000},
        {100000, 4096, 100000},
        {5000000, 4096, 1048576},
    };
    for (const Case& c : cases) {
        const AdaptiveSize size = AdaptiveSize::forUpload(c.blockSize);
        EXPECT_EQ(size.value(), c.chunk) << c.blockSize;
        EXPECT_EQ(size.ceiling(), c.sendBuffer) << c.blockSize;
    }
}

TEST(AdaptiveSize, StepsGrowAndShrinkWithinTheRange)
{
    struct Case {
        const char* name;
        AdaptiveSize start;
        int64_t step;
        std::vector<uint32_t> expected;
    };
    // Download steps by 1.2 and upload by 1.1, truncating. The step that would cross a bound lands
    // on the bound instead: 30,423 × 1.2 would pass 32,768, and 1,645 / 1.2 would fall below
    // 1,480.
    const Case cases[] = {
        {"download grows by a fifth up to the limit", AdaptiveSize::forDownload(0, 4096), kQuick,
         {4096, 4915, 5898, 7077, 8492, 10190, 12228, 14673, 17607, 21128, 25353, 30423, 32768, 32768}},
        {"download shrinks by the same factor down to 1,480", AdaptiveSize::forDownload(0, 4096), kSlow,
         {4096, 3413, 2844, 2370, 1975, 1645, 1480, 1480}},
        {"1,480 neither grows nor shrinks", AdaptiveSize::forDownload(1000, 4096), kQuick, {1480, 1480}},
        {"1,480 neither grows nor shrinks (slow)", AdaptiveSize::forDownload(1000, 4096), kSlow, {1480, 1480}},
        {"upload grows by a tenth", AdaptiveSize::forUpload(0), kQuick, {4096, 4505, 4955, 5450}},
        {"upload chunk of 2,000 shrinks to 1,666 and stops at 1,480", AdaptiveSize::forUpload(2000), kSlow,
         {2000, 1666, 1480, 1480}},
        {"upload chunk stops at the send buffer", AdaptiveSize::forUpload(4500), kQuick, {4096, 4500, 4500}},
        {"a size below the floor only grows", AdaptiveSize(500, 1480, 32768, 1.2, 1.2), kSlow, {500, 500}},
    };
    // walk is asked for one step fewer than the expected entries, since its result also holds the
    // starting value.
    for (const Case& c : cases)
        EXPECT_EQ(walk(c.start, c.step, int(c.expected.size()) - 1), c.expected) << c.name;
}

TEST(AdaptiveSize, GrowthNeverPassesTheLargestSize)
{
    // A block size of 2,000,000 sets the ceiling to the 1,048,576 cap. A step of 0 is always
    // quick, and 100 growths by a fifth from 4,096 would overshoot the cap many times over, so the
    // value must stop at LargestSize.
    AdaptiveSize size = AdaptiveSize::forDownload(2000000, 4096);
    for (int i = 0; i < 100; ++i)
        size.adapt(0, kInterval);
    EXPECT_EQ(size.value(), AdaptiveSize::LargestSize);
}

} // namespace
