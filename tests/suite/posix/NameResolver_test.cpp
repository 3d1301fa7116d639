/*
 * Tests name resolution and the list of resolved addresses it returns. ThreeAddressResolver
 * overrides getAddrInfo so the tests can inspect the hints passed to it and get a fixed
 * three-entry list without a real lookup. The first test instead uses the factory's real resolver
 * on a name under .invalid, which cannot resolve. LogCapture collects the log lines written during
 * each test. The ResolvedAddresses tests walk the cursor with advance, check exhaustion and null
 * past the end, rewind with reset, and build socket addresses with the port in network byte order.
 */
#include "suite/SocketFactory.h"
#include "suite/posix/NameResolver.h"

#include "suite/support/LogCapture.h"
#include "suite/support/NumericAddresses.h"

#include <arpa/inet.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

using KestrunTest::LogCapture;

// Answers every lookup with three fixed addresses and keeps the hints.
class ThreeAddressResolver : public Avemo::Posix::NameResolver {
public:
    // Records the node and a copy of the hints, then returns the fixed list; a return value of 0
    // reports success to the resolver.
    int getAddrInfo(const char* node, const char*, const addrinfo* hints, addrinfo** result) override
    {
        askedFor = node;
        // The hints are copied because the tests inspect them after resolve has returned.
        askedHints = *hints;
        *result = KestrunTest::numericAddressList({"192.0.2.10", "2001:db8::7", "127.0.0.1"});
        return 0;
    }
    std::string askedFor;
    addrinfo askedHints{};
};

TEST(NameResolver, UnresolvableNameGivesNoListAndAStoredError)
{
    LogCapture log;
    Avemo::SocketFactory factory;
    auto resolver = factory.createNameResolver();
    // A fresh resolver reports no error until a lookup fails.
    EXPECT_FALSE(resolver->lastError().isError());
    EXPECT_FALSE(resolver->resolve("no-such-host.invalid"));
    // The failure is both returned as an empty result and stored, so lastError can be read after
    // resolve returns.
    EXPECT_EQ(resolver->lastError().code(), 26);
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Avemo::LogWarning);
    // One colon after the name, then the resolver's code and its words.
    EXPECT_EQ(lines[0].message.rfind("Failed to resolve host no-such-host.invalid: [", 0), 0u) << lines[0].message;
    // The message must not contain ": :", so the name is followed by exactly one colon before the
    // resolver's code.
    EXPECT_EQ(lines[0].message.find(": :"), std::string::npos) << lines[0].message;
}

TEST(NameResolver, AsksForIpv4OnlyWhenIpv6IsDisabled)
{
    for (bool disabled : {false, true}) {
        SCOPED_TRACE(disabled);
        LogCapture log;
        ThreeAddressResolver resolver;
        resolver.setIpv6Disabled(disabled);
        ASSERT_TRUE(resolver.resolve("server.example"));
        EXPECT_EQ(resolver.askedFor, "server.example");
        // Disabling IPv6 narrows the family to AF_INET, while AF_UNSPEC asks for both families;
        // the other hints are the same in either case.
        EXPECT_EQ(resolver.askedHints.ai_family, disabled ? AF_INET : AF_UNSPEC);
        EXPECT_EQ(resolver.askedHints.ai_flags, AI_ALL | AI_ADDRCONFIG);
        EXPECT_EQ(resolver.askedHints.ai_socktype, SOCK_STREAM);
        EXPECT_EQ(resolver.askedHints.ai_protocol, IPPROTO_TCP);
        // The info line is logged only when IPv6 is disabled, and then exactly once per resolve.
        EXPECT_EQ(log->count(Avemo::LogInfo, "Disabling AAAA DNS records"), disabled ? 1u : 0u);
    }
}

TEST(NameResolver, LogsEveryAddressAndLeavesTheCursorOnTheFirst)
{
    LogCapture log;
    ThreeAddressResolver resolver;
    auto addresses = resolver.resolve("server.example");
    ASSERT_TRUE(addresses);
    // Each address is logged with its 1-based position in the list.
    EXPECT_EQ(log->count(Avemo::LogInfo, "Resolved address 1: 192.0.2.10"), 1u);
    EXPECT_EQ(log->count(Avemo::LogInfo, "Resolved address 2: 2001:db8::7"), 1u);
    EXPECT_EQ(log->count(Avemo::LogInfo, "Resolved address 3: 127.0.0.1"), 1u);
    // After resolving, the cursor is on the first entry.
    EXPECT_EQ(addresses->currentAddressText().value, "192.0.2.10");
    EXPECT_FALSE(resolver.lastError().isError());
}

TEST(ResolvedAddresses, AdvancesToExhaustionAndResets)
{
    auto addresses = KestrunTest::numericAddresses({"192.0.2.10", "2001:db8::7", "127.0.0.1"});
    EXPECT_EQ(addresses->currentAddressText().value, "192.0.2.10");
    // advance returns non-null while an entry remains. Stepping past the third entry returns null
    // and marks the list exhausted, and any further advance keeps returning null.
    ASSERT_NE(addresses->advance(), nullptr);
    EXPECT_EQ(addresses->currentAddressText().value, "2001:db8::7");
    ASSERT_NE(addresses->advance(), nullptr);
    EXPECT_EQ(addresses->currentAddressText().value, "127.0.0.1");
    EXPECT_FALSE(addresses->exhausted());
    EXPECT_EQ(addresses->advance(), nullptr);
    EXPECT_TRUE(addresses->exhausted());
    EXPECT_EQ(addresses->advance(), nullptr);
    EXPECT_EQ(addresses->current(), nullptr);

    // With no current entry, currentAddressText reports failure with an empty value and an error,
    // rather than throwing.
    const Avemo::Outcome<std::string> none = addresses->currentAddressText();
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "");
    EXPECT_EQ(none.error.code(), 14);
    EXPECT_EQ(none.error.message(), "No address available");

    // reset rewinds to the first entry and clears the exhausted state.
    addresses->reset();
    EXPECT_FALSE(addresses->exhausted());
    EXPECT_EQ(addresses->currentAddressText().value, "192.0.2.10");
}

TEST(ResolvedAddresses, SocketAddressCarriesThePortInNetworkOrder)
{
    auto addresses = KestrunTest::numericAddresses({"192.0.2.10", "2001:db8::7"});
    // Port 8080 is 0x1F90, so in big-endian network order its first byte is 0x1F and its second is
    // 0x90.
    const sockaddr_storage v4 = addresses->currentSockaddr(8080);
    ASSERT_EQ(v4.ss_family, AF_INET);
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&v4);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&in4->sin_port)[0], 0x1F);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&in4->sin_port)[1], 0x90);
    EXPECT_EQ(in4->sin_addr.s_addr, inet_addr("192.0.2.10"));

    // For IPv6 the same port goes into sin6_port, which is checked here against htons.
    addresses->advance();
    const sockaddr_storage v6 = addresses->currentSockaddr(8080);
    ASSERT_EQ(v6.ss_family, AF_INET6);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&v6);
    EXPECT_EQ(in6->sin6_port, htons(8080));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&in6->sin6_port)[0], 0x1F);
}

TEST(ResolvedAddresses, EmptyListHasNoCurrentAddress)
{
    LogCapture log;
    // A list built from nullptr starts exhausted. Asking it for a socket address logs an error and
    // returns zeroed storage whose family is 0.
    Avemo::ResolvedAddresses empty(nullptr);
    EXPECT_TRUE(empty.exhausted());
    EXPECT_EQ(empty.current(), nullptr);
    const sockaddr_storage storage = empty.currentSockaddr(80);
    EXPECT_EQ(storage.ss_family, 0);
    EXPECT_EQ(log->count(Avemo::LogError, "No current address."), 1u);
    // reset on an empty list leaves nothing to advance to.
    empty.reset();
    EXPECT_EQ(empty.advance(), nullptr);
}

} // namespace
