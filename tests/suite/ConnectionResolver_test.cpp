/*
 * Tests ConnectionResolver against a fake network. Each test builds a resolver from a shared
 * ResolverCache, the suite's server list, a stage's socket settings and a connection strategy. The
 * fake socket factory records every socket it opens and counts both name resolutions and resolver
 * objects. Together these checks show that settings reach the socket and that each host is
 * resolved once and shared across servers and threads. They also show that failures come back as
 * coded errors with causes.
 */
#include "FakeNetwork.h"
#include "suite/ConnectionResolver.h"
#include "suite/ResolverCache.h"
#include "suite/RoundRobinConnectionStrategy.h"
#include "suite/SameServerConnectionStrategy.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using KestrunTest::FakeSocketFactory;

struct ConnectionResolverTest : ::testing::Test {
    boost::shared_ptr<Avemo::Posix::ThreadFactory> threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    boost::shared_ptr<FakeSocketFactory> sockets = boost::make_shared<FakeSocketFactory>();
    // One cache per test, shared by every resolver built in it, so the resolution counts add up
    // across the resolvers a test creates.
    boost::shared_ptr<Avemo::ResolverCache> cache = boost::make_shared<Avemo::ResolverCache>(threads, sockets, Avemo::BindSetting());
    Avemo::Config::Suite suite;
    Avemo::Config::Stage stage;

    ConnectionResolverTest()
    {
        // Both names resolve, and both addresses accept connections. The later c.example is
        // resolvable but not accepting.
        sockets->names->hosts["a.example"] = {"192.0.2.10"};
        sockets->names->hosts["b.example"] = {"192.0.2.20"};
        sockets->accept("192.0.2.10");
        sockets->accept("192.0.2.20");
        // a.example appears twice with different ports, so one resolved host serves two servers.
        suite.setTestServers({Avemo::ServerEntry(1, "", "a.example", 8080), Avemo::ServerEntry(2, "", "b.example", 9090),
                              Avemo::ServerEntry(3, "", "a.example", 5060)});
    }

    // Each call makes a fresh strategy over the current server list, so a resolver built after
    // setTestServer(s) sees the new list.
    Avemo::ConnectionResolver roundRobin(uint8_t numServers, uint8_t skip = 0)
    {
        return Avemo::ConnectionResolver(
            cache, suite, stage, sockets,
            boost::make_shared<Avemo::RoundRobinConnectionStrategy>(suite.testServers(), threads->createLock(),
                                                                    numServers, skip));
    }
};

TEST_F(ConnectionResolverTest, SocketGetsTheStagesSettingsAndTheSuitesBinding)
{
    stage.networkTimeout = 7;
    stage.sendBufferSizeBytes = 65536;
    // The unset buffer size reaches the socket as -1.
    stage.recvBufferSizeBytes = Avemo::Config::Stage::UnsetBufferSize;
    stage.transferFlags = 18;
    suite.setBindSetting(Avemo::BindSetting{Avemo::BindSetting::Address, "127.0.0.1"});
    Avemo::ConnectionResolver resolver = roundRobin(1);

    const Avemo::OpenedConnection connection = resolver.openTcp();
    ASSERT_TRUE(connection.ok) << connection.error.message();
    ASSERT_TRUE(connection.socket);
    ASSERT_TRUE(connection.server);
    const auto opened = sockets->opened();
    // verifyAddresses probes once, then the connection itself.
    ASSERT_EQ(opened.size(), 2u);
    // Entry 0 is the address-verification probe.
    const KestrunTest::SocketRecord& record = opened[1];
    EXPECT_FALSE(record.udp);
    EXPECT_EQ(record.address, "192.0.2.10");
    EXPECT_EQ(record.port, 8080);
    EXPECT_EQ(record.timeout, 7);
    EXPECT_EQ(record.sendBuffer, 65536);
    EXPECT_EQ(record.receiveBuffer, -1);
    EXPECT_EQ(record.transferFlags, 18);
    EXPECT_EQ(record.binding.mode, Avemo::BindSetting::Address);
    EXPECT_EQ(record.binding.value, "127.0.0.1");

    // The argument of openUdp becomes the socket's timeout, replacing the stage's network timeout
    // of 7.
    const Avemo::OpenedConnection udp = resolver.openUdp(1);
    ASSERT_TRUE(udp.ok);
    EXPECT_TRUE(sockets->opened().back().udp);
    EXPECT_EQ(sockets->opened().back().timeout, 1);
}

TEST_F(ConnectionResolverTest, OneResolutionPerHostEachConnectionOnItsOwnPort)
{
    Avemo::ConnectionResolver resolver = roundRobin(10);
    std::vector<uint16_t> ports;
    for (int i = 0; i < 4; ++i) {
        const Avemo::OpenedConnection connection = resolver.openTcp();
        ASSERT_TRUE(connection.ok);
        ports.push_back(sockets->opened().back().port);
    }
    // Servers 0, 1, 2, 2: a.example:8080, b.example:9090, a.example:5060 twice.
    EXPECT_EQ(ports, (std::vector<uint16_t>{8080, 9090, 5060, 5060}));
    // Only two resolutions for three servers: servers 0 and 2 share a.example, and the cache
    // returns the same entry for both.
    EXPECT_EQ(sockets->names->resolutions, 2);
    EXPECT_EQ(sockets->resolversMade(), 2);
    EXPECT_EQ(cache->lookup(suite.testServers()[0]), cache->lookup(suite.testServers()[2]));
    EXPECT_NE(cache->lookup(suite.testServers()[0]), cache->lookup(suite.testServers()[1]));
}

TEST_F(ConnectionResolverTest, UnresolvableHostFailsEveryConnectionWithOneResolution)
{
    // Replaces the three servers with a single one.
    suite.setTestServer(Avemo::ServerEntry(1, "", "nowhere.invalid", 8080));
    Avemo::ConnectionResolver resolver = roundRobin(1);
    for (int i = 0; i < 3; ++i) {
        const Avemo::OpenedConnection connection = resolver.openTcp();
        EXPECT_FALSE(connection.ok);
        // Resolution fails only once; later connections and resolve() reuse that failure instead
        // of resolving again.
        EXPECT_EQ(connection.error.code(), 26);
    }
    EXPECT_FALSE(resolver.resolve().ok);
    EXPECT_EQ(sockets->names->resolutions, 1);
    EXPECT_EQ(sockets->resolversMade(), 1);
}

TEST_F(ConnectionResolverTest, Failures)
{
    {
        Avemo::ConnectionResolver resolver(cache, suite, stage, sockets,
                                           boost::make_shared<Avemo::SameServerConnectionStrategy>(
                                               suite.testServers(), threads->createLock()));
        // With this strategy and these servers, both opening and resolving fail with code 16.
        EXPECT_EQ(resolver.openTcp().error.code(), 16);
        EXPECT_EQ(resolver.resolve().error.code(), 16);
    }
    {
        suite.setTestServers({});
        EXPECT_EQ(roundRobin(1).openUdp(1).error.message(), "No servers");
    }
    {
        // Resolved, but the connection itself is refused.
        sockets->names->hosts["c.example"] = {"192.0.2.30"};
        Avemo::ServerEntry entry(5, "", "c.example", 8080);
        // Turning off address verification skips the probe, so the refusal comes from the
        // connection itself.
        entry.verifyAddresses = 0;
        suite.setTestServer(entry);
        const Avemo::OpenedConnection tcp = roundRobin(1).openTcp();
        EXPECT_EQ(tcp.error.code(), 17);
        EXPECT_EQ(tcp.error.message(), "Cannot open socket");
        ASSERT_TRUE(tcp.error.cause());
        EXPECT_EQ(tcp.error.cause()->message(), "Connection refused");
        EXPECT_EQ(roundRobin(1).openUdp(1).error.message(), "Cannot open udp socket");
        // Resolution still succeeds even though connecting fails.
        EXPECT_EQ(roundRobin(1).resolve().value, "192.0.2.30");

        // From here on socket creation fails before any connect. The code stays 17, but the
        // message differs.
        sockets->failCreation();
        const Avemo::OpenedConnection none = roundRobin(1).openTcp();
        EXPECT_EQ(none.error.code(), 17);
        EXPECT_EQ(none.error.message(), "Cannot create socket.");
    }
}

TEST_F(ConnectionResolverTest, ConcurrentFirstLookupsMakeOneServerAndOneResolution)
{
    Avemo::ConnectionResolver resolver = roundRobin(1);
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            // A spin barrier holds each thread until all eight are running, so their first lookups
            // overlap.
            ++ready;
            while (ready < 8) {
            }
            if (!resolver.openTcp().ok)
                ++failures;
        });
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(failures, 0);
    // Despite the race, the host is resolved once, one resolver is made, and only the first lookup
    // probes.
    EXPECT_EQ(sockets->names->resolutions, 1);
    EXPECT_EQ(sockets->resolversMade(), 1);
    EXPECT_EQ(sockets->opened().size(), 9u); // one probe and eight connections
}

} // namespace
