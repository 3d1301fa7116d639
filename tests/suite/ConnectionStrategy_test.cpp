#include "suite/RoundRobinConnectionStrategy.h"
#include "suite/SameServerConnectionStrategy.h"
#include "suite/posix/ThreadFactory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<Avemo::ServerEntry> servers(int count)
{
    std::vector<Avemo::ServerEntry> list;
    for (int i = 0; i < count; ++i)
        list.emplace_back(i, "", "host" + std::to_string(i) + ".example", 8080);
    return list;
}

struct RoundRobinCase {
    int serverCount;
    uint8_t numServers;
    uint8_t skip;
    std::vector<int> expected; // ids of the chosen servers, in order
};

TEST(RoundRobinConnectionStrategy, Sequences)
{
    const RoundRobinCase cases[] = {
        // The last server comes twice before the cycle restarts.
        {3, 10, 0, {0, 1, 2, 2, 0, 1, 2, 2, 0}},
        {5, 2, 1, {1, 2, 1, 2, 1}},
        {3, 2, 0, {0, 1, 0, 1}},
        // Single server: always the first.
        {3, 1, 0, {0, 0, 0}},
        // Skip at or beyond the last server: always the last.
        {3, 4, 2, {2, 2, 2, 2}},
        {3, 10, 7, {2, 2, 2}},
        {1, 10, 0, {0, 0, 0}},
        // Near the top of a byte the position must not wrap to the first servers.
        {2, 10, 255, {1, 1, 1, 1, 1}},
        {3, 255, 254, {2, 2, 2, 2}},
        {3, 2, 255, {2, 2, 2, 2}},
        // A cycle of 0 servers behaves as a cycle of one instead of dividing by zero.
        {3, 0, 1, {1, 1, 1}},
    };
    Avemo::Posix::ThreadFactory threads;
    for (const RoundRobinCase& c : cases) {
        Avemo::RoundRobinConnectionStrategy strategy(servers(c.serverCount), threads.createLock(), c.numServers,
                                                     c.skip);
        std::vector<int> chosen;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            // A replacement connection takes its turn like any other.
            const Avemo::ServerChoice choice =
                i % 2 ? strategy.forReconnect(Avemo::ServerEntry(99, "", "x", 1)) : strategy.next();
            ASSERT_TRUE(choice.ok);
            chosen.push_back(choice.server.id);
        }
        EXPECT_EQ(chosen, c.expected) << c.serverCount << " servers, numServers " << int(c.numServers) << ", skip "
                                      << int(c.skip);
    }
}

TEST(RoundRobinConnectionStrategy, NoServers)
{
    Avemo::Posix::ThreadFactory threads;
    Avemo::RoundRobinConnectionStrategy strategy({}, threads.createLock(), 1, 0);
    const Avemo::ServerChoice choice = strategy.next();
    EXPECT_FALSE(choice.ok);
    EXPECT_EQ(choice.error.code(), 13);
    EXPECT_EQ(choice.error.message(), "No servers");

    strategy.setServers(Avemo::ServerEntry(4, "", "h", 1));
    EXPECT_EQ(strategy.next().server.id, 4);
}

TEST(SameServerConnectionStrategy, OnlyReconnects)
{
    Avemo::Posix::ThreadFactory threads;
    Avemo::SameServerConnectionStrategy strategy(servers(2), threads.createLock());
    const Avemo::ServerChoice fresh = strategy.next();
    EXPECT_FALSE(fresh.ok);
    EXPECT_EQ(fresh.error.code(), 16);
    EXPECT_EQ(fresh.error.message(), "SameServerConnectionStrategy may only be used to reconnect");

    const Avemo::ServerChoice again = strategy.forReconnect(Avemo::ServerEntry(42, "", "prev.example", 5060));
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.server.id, 42);
    EXPECT_EQ(again.server.host, "prev.example");
    EXPECT_EQ(again.server.port, 5060);
}

} // namespace
