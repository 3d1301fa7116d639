/*
 * Tests how a suite server resolves its host. It asks the resolver for addresses, probes them one
 * at a time up to its attempt limit, keeps the first that accepts and records every try in a
 * resolution report. The fixture builds each server on a fake socket factory; a test fills that
 * factory's name table and its accepting addresses before calling resolve. The loopback tests
 * repeat the probe with a real listener and the real socket factory. A server moves from not
 * resolved to resolved or failed, and a failure stays for later calls.
 */
#include "FakeNetwork.h"
#include "suite/SuiteServer.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace {

using KestrunTest::FakeNameResolver;
using KestrunTest::FakeSocketFactory;

// One thread factory and one fake socket factory serve the whole test. The resolver's name table,
// the accepting addresses and the record of opened sockets are all reached through sockets.
struct SuiteServerTest : ::testing::Test {
    Avemo::Posix::ThreadFactory threads;
    boost::shared_ptr<FakeSocketFactory> sockets = boost::make_shared<FakeSocketFactory>();

    // Builds a server for host on port 8080 with the given attempt limit and verify setting. Its
    // resolver reads the same name table that sockets holds, so names a test adds before this call
    // are visible to it.
    boost::shared_ptr<Avemo::SuiteServer> server(const std::string& host, uint8_t attempts = 3, uint32_t verify = 1)
    {
        Avemo::ServerEntry entry(1, "", host, 8080);
        entry.maxAddressAttempts = attempts;
        entry.verifyAddresses = verify;
        return boost::make_shared<Avemo::SuiteServer>(threads.createLock(), sockets,
                                                      boost::make_shared<FakeNameResolver>(sockets->names), entry,
                                                      Avemo::BindSetting());
    }

    // Three addresses in this order, and the probe tries them in the same order. A test that lets
    // only the third accept therefore sees two failed entries before the success.
    void threeAddresses() { sockets->names->hosts["three.example"] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"}; }
};

TEST_F(SuiteServerTest, EmptyHostFails)
{
    // An empty host fails before the resolver is asked. The report holds one entry with no address
    // and a host-name error, and the resolver's count stays at zero.
    auto s = server("");
    // The report is empty until resolve has run.
    EXPECT_TRUE(s->resolutionReport().entries.empty());
    EXPECT_EQ(s->resolve(), Avemo::SuiteServer::Failed);
    const auto report = s->resolutionReport();
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(report.entries[0].address, "");
    EXPECT_EQ(report.entries[0].error.code(), 14);
    EXPECT_EQ(report.entries[0].error.message(), "Host name is empty.");
    EXPECT_EQ(sockets->names->resolutions, 0);
}

TEST_F(SuiteServerTest, ProbesUntilAnAddressAccepts)
{
    threeAddresses();
    // Only the last address accepts, so the first two probes fail and each is reported before the
    // third succeeds.
    sockets->accept("192.0.2.3");
    auto s = server("three.example");
    EXPECT_EQ(s->state(), Avemo::SuiteServer::NotResolved);
    EXPECT_EQ(s->resolve(), Avemo::SuiteServer::Resolved);

    const auto report = s->resolutionReport();
    ASSERT_EQ(report.entries.size(), 3u);
    EXPECT_EQ(report.entries[0].address, "192.0.2.1");
    // A refused probe reports code 17, the same code that a socket which cannot be made reports in
    // SocketThatCannotBeMadeIsReported.
    EXPECT_EQ(report.entries[0].error.code(), 17);
    EXPECT_EQ(report.entries[1].address, "192.0.2.2");
    EXPECT_TRUE(report.entries[1].error.isError());
    EXPECT_EQ(report.entries[2].address, "192.0.2.3");
    EXPECT_FALSE(report.entries[2].error.isError());
    ASSERT_TRUE(s->addresses());
    EXPECT_EQ(s->addresses()->currentAddressText().value, "192.0.2.3");
    // lastReportEntry gives the final entry of the report, here the entry of the accepted address.
    EXPECT_EQ(s->lastReportEntry(report)->address, "192.0.2.3");
    // The probe connection was made to the server's port.
    ASSERT_EQ(sockets->opened().size(), 1u);
    EXPECT_EQ(sockets->opened()[0].port, 8080);
}

TEST_F(SuiteServerTest, GivesUpAfterMaxAttemptsAndStaysFailed)
{
    threeAddresses();
    sockets->accept("192.0.2.3");
    // With two attempts, the accepting third address is never tried: the server gives up after two
    // failed probes although one address remains.
    auto s = server("three.example", 2);
    EXPECT_EQ(s->resolve(), Avemo::SuiteServer::Failed);
    const auto report = s->resolutionReport();
    ASSERT_EQ(report.entries.size(), 2u);
    EXPECT_EQ(report.entries[0].address, "192.0.2.1");
    EXPECT_EQ(report.entries[1].address, "192.0.2.2");
    // A failed server hands out no addresses.
    EXPECT_FALSE(s->addresses());

    // A failure is final: no second resolution, the report unchanged.
    EXPECT_EQ(s->resolve(), Avemo::SuiteServer::Failed);
    EXPECT_EQ(s->resolutionReport().entries.size(), 2u);
    EXPECT_EQ(sockets->names->resolutions, 1);
}

TEST_F(SuiteServerTest, RunsOutOfAddressesBeforeAttempts)
{
    // One address and three attempts, and that address is not set to accept. The list runs out
    // first, so the server fails after a single report entry.
    sockets->names->hosts["one.example"] = {"192.0.2.1"};
    auto s = server("one.example", 3);
    EXPECT_EQ(s->resolve(), Avemo::SuiteServer::Failed);
    EXPECT_EQ(s->resolutionReport().entries.size(), 1u);
}

TEST_F(SuiteServerTest, UnverifiedTakesTheFirstAddressWithoutConnecting)
{
    threeAddresses();
    // A verify of 0 keeps the first address without a probe. No socket is opened, and the report
    // holds one entry with no error.
    auto s = server("three.example", 3, 0);
    EXPECT_EQ(s->resolve(), Avemo::SuiteServer::Resolved);
    EXPECT_EQ(s->addresses()->currentAddressText().value, "192.0.2.1");
    EXPECT_TRUE(sockets->opened().empty());
    ASSERT_EQ(s->resolutionReport().entries.size(), 1u);
    EXPECT_FALSE(s->resolutionReport().entries[0].error.isError());

    // A host that resolves to an empty list fails even unverified. Its report entry carries code
    // 19 and the empty-list message.
    sockets->names->hosts["empty.example"] = {};
    auto empty = server("empty.example", 3, 0);
    EXPECT_EQ(empty->resolve(), Avemo::SuiteServer::Failed);
    EXPECT_EQ(empty->resolutionReport().entries.at(0).error.code(), 19);
    EXPECT_EQ(empty->resolutionReport().entries.at(0).error.message(), "Empty address list");
}

TEST_F(SuiteServerTest, UnresolvableHostReportsTheResolversError)
{
    // The host is missing from the fake name table, so the resolver fails. The report gets one
    // entry with no address and the resolver's code, 26.
    auto s = server("nowhere.invalid");
    EXPECT_EQ(s->resolve(), Avemo::SuiteServer::Failed);
    const auto report = s->resolutionReport();
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(report.entries[0].address, "");
    EXPECT_EQ(report.entries[0].error.code(), 26);
}

TEST_F(SuiteServerTest, SocketThatCannotBeMadeIsReported)
{
    threeAddresses();
    // Every socket creation now fails. The single allowed attempt ends at the first address with
    // the creation error, under the same code as a refused probe.
    sockets->failCreation();
    auto s = server("three.example", 1);
    EXPECT_EQ(s->resolve(), Avemo::SuiteServer::Failed);
    const auto report = s->resolutionReport();
    ASSERT_EQ(report.entries.size(), 1u);
    EXPECT_EQ(report.entries[0].error.code(), 17);
    EXPECT_EQ(report.entries[0].error.message(), "Cannot create socket");
    // lastReportEntry of an empty report yields nothing, so a caller must test the result before
    // using it.
    EXPECT_FALSE(Avemo::SuiteServer::lastReportEntry(Avemo::AddressResolutionReport()));
}

} // namespace

#include "suite/SocketFactory.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

TEST(SuiteServerLoopback, ProbeSkipsARefusingAddressAndKeepsTheOneThatAccepts)
{
    // This test uses a real loopback listener and the real socket factory. The first address has
    // nothing listening, so its connect is refused and the probe moves on to the listener's
    // address.
    KestrunTest::LoopbackListener listener;
    ASSERT_TRUE(listener.valid());
    Avemo::Posix::ThreadFactory threads;
    auto names = boost::make_shared<KestrunTest::NameTable>();
    // Nothing listens on 127.0.0.2 at that port: the connection is refused.
    names->hosts["test.example"] = {"127.0.0.2", "127.0.0.1"};
    Avemo::ServerEntry entry(1, "", "test.example", listener.port());
    Avemo::SuiteServer server(threads.createLock(), boost::make_shared<Avemo::SocketFactory>(),
                              boost::make_shared<KestrunTest::FakeNameResolver>(names), entry, Avemo::BindSetting());

    EXPECT_EQ(server.resolve(), Avemo::SuiteServer::Resolved);
    const auto report = server.resolutionReport();
    ASSERT_EQ(report.entries.size(), 2u);
    EXPECT_EQ(report.entries[0].address, "127.0.0.2");
    EXPECT_TRUE(report.entries[0].error.isError());
    EXPECT_EQ(report.entries[1].address, "127.0.0.1");
    EXPECT_FALSE(report.entries[1].error.isError());
    EXPECT_EQ(server.addresses()->currentAddressText().value, "127.0.0.1");
}

// The probe connection leaves from the suite's source binding, like every
// other connection of the suite: the listener sees it come from there.
TEST(SuiteServerLoopback, ProbeTakesTheSourceBinding)
{
    // Each case pairs a source binding with the peer address the listener must see. With the
    // default binding the probe leaves from the usual loopback source; with an address binding it
    // leaves from that address.
    const std::pair<Avemo::BindSetting, const char*> cases[] = {
        {Avemo::BindSetting(), "127.0.0.1"},
        {Avemo::BindSetting{Avemo::BindSetting::Address, "127.0.0.5"}, "127.0.0.5"},
    };
    for (const auto& [binding, peer] : cases) {
        SCOPED_TRACE(peer);
        // Each case gets a fresh listener, so a probe from one case can never be accepted in the
        // next.
        KestrunTest::LoopbackListener listener;
        ASSERT_TRUE(listener.valid());
        Avemo::Posix::ThreadFactory threads;
        auto names = boost::make_shared<KestrunTest::NameTable>();
        names->hosts["test.example"] = {"127.0.0.1"};
        Avemo::SuiteServer server(threads.createLock(), boost::make_shared<Avemo::SocketFactory>(),
                                  boost::make_shared<KestrunTest::FakeNameResolver>(names),
                                  Avemo::ServerEntry(1, "", "test.example", listener.port()), binding);
        ASSERT_EQ(server.resolve(), Avemo::SuiteServer::Resolved);
        // The probe is closed by now: the address comes with the accept.
        ASSERT_TRUE(KestrunTest::waitReadable(listener.fd(), 5000));
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // Accepting the queued connection fills from with the probe's source address.
        // ASSERT_TRUE(probe) checks that the accept gave a descriptor.
        const KestrunTest::ScopedFd probe(::accept(listener.fd(), reinterpret_cast<sockaddr*>(&from), &length));
        ASSERT_TRUE(probe);
        char text[INET_ADDRSTRLEN] = {};
        // inet_ntop writes that address as dotted text, which is compared with the source the
        // binding should give.
        EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), peer);
    }
}

} // namespace
