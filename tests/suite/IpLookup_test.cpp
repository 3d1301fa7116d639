/*
 * Checks parseAddressReply against accepted and refused reply lines. Then runs IpLookup against a
 * live test server on loopback, where it must return the server's answer. Finally runs it against
 * a closed loopback port, where it returns an empty NetworkInfo and logs its socket failures.
 */
#include "suite/IpLookup.h"

#include "common/ServerProcess.h"
#include "suite/support/LogCapture.h"
#include "suite/support/Loopback.h"
#include "suite/support/NumericAddresses.h"

#include "suite/SocketFactory.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>

using namespace Avemo;

namespace {

TEST(ParseAddressReply, TakesTheSecondWordOfYourIpOnly)
{
    struct Case {
        const char* text;
        bool ok;
        const char* address;
    };
    // Only an exact uppercase YOURIP followed by one space is accepted, and a trailing newline is
    // dropped; every refusal leaves the address empty.
    for (const Case& c : {Case{"YOURIP 192.0.2.7\n", true, "192.0.2.7"}, Case{"YOURIP 2001:db8::1", true, "2001:db8::1"},
                          Case{"YOURIP\n", false, ""}, Case{"YOURIP", false, ""},
                          // Separators are not merged: two blanks leave an empty address.
                          Case{"YOURIP  192.0.2.7\n", false, ""}, Case{"ERROR refused\n", false, ""},
                          Case{"yourip 192.0.2.7\n", false, ""}, Case{"", false, ""}}) {
        SCOPED_TRACE(c.text);
        std::string address;
        EXPECT_EQ(parseAddressReply(c.text, address), c.ok);
        EXPECT_EQ(address, c.address);
    }
}

TEST(IpLookup, AsksTheServerOverItsOwnSocket)
{
    TestServerSupport::ServerProcess server;
    ServerEntry entry(1, "", "127.0.0.1", server.port());
    IpLookup lookup(KestrunTest::numericAddresses({"127.0.0.1"}), entry, boost::make_shared<SocketFactory>());
    const NetworkInfo info = lookup.lookup();
    EXPECT_EQ(info.externalIp, "127.0.0.1");
    EXPECT_EQ(info.internalIp, "127.0.0.1");
}

TEST(IpLookup, WithoutAnOpenSocketGivesAnEmptyRecord)
{
    KestrunTest::LogCapture log;
    KestrunTest::ClosedLoopbackPort closed;
    ServerEntry entry(1, "", "127.0.0.1", closed.port());
    IpLookup lookup(KestrunTest::numericAddresses({"127.0.0.1"}), entry, boost::make_shared<SocketFactory>());
    EXPECT_EQ(lookup.lookup(), NetworkInfo());
    // Exactly one warning is logged for the whole lookup, while the open failure only has to
    // appear at least once, not a set number of times.
    EXPECT_EQ(log->count(LogWarning, "No socket available for lookup"), 1u);
    EXPECT_GE(log->countContaining("Can't open socket"), 1u);
}

} // namespace
