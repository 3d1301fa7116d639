// The delay line's ring against a plain queue: packets of every size come
// out whole and in order across many turns of the ring, and it refuses a
// packet only when it holds as much as it can.
#include "HoldQueue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace {

TEST(HoldQueue, KeepsOrderAndContentAcrossTurnsOfTheRing)
{
    constexpr size_t Capacity = 64 * 1024;
    constexpr size_t MaxPacket = 4000;
    HoldQueue queue(Capacity, MaxPacket);
    std::deque<std::vector<uint8_t>> model;
    std::mt19937 random(7);
    int64_t clock = 0;
    size_t refusals = 0;
    for (int step = 0; step < 40000; ++step) {
        if (random() % 2) {
            uint8_t* place = queue.reserve();
            if (!place) {
                // Refused only when what it holds leaves no room for the
                // largest packet, wherever it would have to go.
                size_t held = 0;
                for (const auto& packet : model)
                    held += packet.size() + 32;
                EXPECT_GT(held + 2 * (MaxPacket + 32), Capacity / 2) << "refused while nearly empty";
                ++refusals;
                continue;
            }
            // Mostly small packets, some of the largest size.
            const size_t length = random() % 5 == 0 ? MaxPacket : 1 + random() % 200;
            std::vector<uint8_t> packet(length);
            for (auto& byte : packet)
                byte = static_cast<uint8_t>(random());
            std::copy(packet.begin(), packet.end(), place);
            queue.push(length, ++clock);
            model.push_back(packet);
        } else if (!queue.empty()) {
            ASSERT_FALSE(model.empty());
            ASSERT_EQ(queue.frontLength(), model.front().size());
            EXPECT_TRUE(std::equal(model.front().begin(), model.front().end(), queue.frontData()));
            EXPECT_EQ(queue.frontRelease(), clock - static_cast<int64_t>(model.size()) + 1);
            queue.pop();
            model.pop_front();
        } else {
            EXPECT_TRUE(model.empty());
        }
        EXPECT_EQ(queue.count(), model.size());
    }
    EXPECT_GT(refusals, 0u) << "the ring filled up at times";
}

} // namespace
