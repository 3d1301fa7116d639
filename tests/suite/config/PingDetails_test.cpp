/*
 * Tests how one candidate server's ping result becomes JSON, how candidates are ranked, and how a
 * ServerSelectionResult wraps them. details() builds a PingDetails with only the server id,
 * success and latency set, and each test adds the fields it needs before calling toJson and
 * reading keys back as strings. The tests pin down which keys appear for failed and successful
 * candidates and in what order. They also pin the three-decimal formatting of latency, jitter and
 * pings, and the stable order produced by rankPingDetails.
 */
#include "suite/config/PingDetails.h"
#include "suite/config/ServerSelectionResult.h"

#include <gtest/gtest.h>

namespace {

using Avemo::PingDetails;
using ptree = Avemo::JsonTree;

// Sets only the fields that ranking and serialization depend on; every other field keeps its
// default.
PingDetails details(int id, bool success, double latency)
{
    PingDetails d;
    d.server.id = id;
    d.success = success;
    d.latency = latency;
    return d;
}

TEST(PingDetails, FailedCandidateCarriesItsErrorAndNoLatency)
{
    PingDetails failed = details(7, false, 0);
    failed.error = Avemo::Error(1, 111, "Cannot read: ");
    const ptree tree = failed.toJson();
    EXPECT_EQ(tree.get<std::string>("server"), "7");
    EXPECT_EQ(tree.get<std::string>("success"), "false");
    EXPECT_EQ(tree.get<std::string>("error.errorCode"), "111");
    EXPECT_EQ(tree.get<std::string>("error.message"), "Cannot read: ");
    // Every measurement key must be left out for a failure, so the zero latency from details() is
    // never written.
    for (const char* absent : {"latency", "jitter", "remoteIp", "internalIp", "externalIp", "interface", "isVpn",
                               "serverVersion", "pings"})
        EXPECT_FALSE(tree.get_child_optional(absent)) << absent;
}

TEST(PingDetails, SuccessfulCandidateInKeyOrder)
{
    PingDetails ok = details(3, true, 12.3456);
    ok.jitter = 0.5;
    ok.remoteIp = "192.0.2.1";
    // With an interface named tun0, the output marks isVpn true; the eth0 case further down writes
    // false.
    ok.networkInfo = {"10.0.0.2", "tun0", "AA:BB:CC:DD:EE:FF", "198.51.100.7"};
    ok.major = 2;
    ok.minor = 11;
    ok.patch = 4;
    ok.build = "2024-01-01.abc";
    ok.pings = {12.0004, 13.5};
    const ptree tree = ok.toJson();

    std::vector<std::string> keys;
    // Iterating a ptree visits its children in insertion order, so this records the order in which
    // toJson wrote the keys.
    for (const auto& child : tree)
        keys.push_back(child.first);
    const std::vector<std::string> expected{"server",    "latency", "jitter",  "remoteIp",      "internalIp",
                                            "externalIp", "interface", "isVpn", "success", "serverVersion",
                                            "pings"};
    EXPECT_EQ(keys, expected);
    // A latency of 12.3456 is rounded to three decimals, giving 12.346, and a jitter of 0.5 is
    // padded to 0.500.
    EXPECT_EQ(tree.get<std::string>("latency"), "12.346");
    EXPECT_EQ(tree.get<std::string>("jitter"), "0.500");
    EXPECT_EQ(tree.get<std::string>("isVpn"), "true");
    EXPECT_EQ(tree.get<std::string>("success"), "true");
    EXPECT_EQ(tree.get<std::string>("serverVersion.major"), "2");
    EXPECT_EQ(tree.get<std::string>("serverVersion.minor"), "11");
    EXPECT_EQ(tree.get<std::string>("serverVersion.patch"), "4");
    EXPECT_EQ(tree.get<std::string>("serverVersion.build"), "2024-01-01.abc");
    std::vector<std::string> pings;
    // Array elements have empty keys, and their data is the formatted number, so 12.0004 becomes
    // 12.000.
    for (const auto& element : tree.get_child("pings"))
        pings.push_back(element.second.data().str());
    EXPECT_EQ(pings, (std::vector<std::string>{"12.000", "13.500"}));
}

TEST(PingDetails, VersionZeroAndAPlainInterfaceAreWrittenAsSuch)
{
    PingDetails ok = details(1, true, 5);
    ok.networkInfo.interfaceName = "eth0";
    const ptree tree = ok.toJson();
    // With no version fields set, no serverVersion object is written.
    EXPECT_FALSE(tree.get_child_optional("serverVersion"));
    EXPECT_EQ(tree.get<std::string>("isVpn"), "false");
}

TEST(PingDetails, RankingPutsSuccessFirstThenLatencyAndIsStable)
{
    // Trace: successes come first, ordered by latency: 3 (15), 5 (15), then 2 (20). The tie
    // between 3 and 5 keeps input order, and the failures 1 and 4 follow, also in input order.
    std::vector<PingDetails> list{details(1, false, 0), details(2, true, 20), details(3, true, 15),
                                  details(4, false, 0), details(5, true, 15)};
    Avemo::rankPingDetails(list);
    std::vector<int> ids;
    for (const PingDetails& d : list)
        ids.push_back(d.server.id);
    EXPECT_EQ(ids, (std::vector<int>{3, 5, 2, 1, 4}));

    // pingDetailsBefore is strict: success beats failure whatever the latencies, and equal
    // latencies are not before each other. pingDetailsNotBefore gives the opposite answer for the
    // same pair.
    EXPECT_TRUE(Avemo::pingDetailsBefore(details(0, true, 99), details(0, false, 1)));
    EXPECT_FALSE(Avemo::pingDetailsBefore(details(0, true, 15), details(0, true, 15)));
    EXPECT_TRUE(Avemo::pingDetailsNotBefore(details(0, true, 15), details(0, true, 15)));
    EXPECT_FALSE(Avemo::pingDetailsNotBefore(details(0, true, 10), details(0, true, 15)));
}

TEST(ServerSelectionResult, JsonWithAndWithoutServers)
{
    // With no closestServers, closestServerId is left out, but the ping details the result holds
    // are still listed.
    Avemo::ServerSelectionResult none;
    none.timestamp = "2026-12-12T13:00:00Z";
    none.elapsed = 1234;
    none.pingDetails = {details(4, false, 0)};
    ptree tree = none.toJson();
    EXPECT_FALSE(tree.get_child_optional("closestServerId"));
    EXPECT_EQ(tree.get<std::string>("elapsed"), "1234");
    EXPECT_EQ(tree.get<std::string>("timestamp"), "2026-12-12T13:00:00Z");
    ASSERT_EQ(tree.get_child("closestPingDetails").size(), 1u);

    Avemo::ServerSelectionResult some;
    // closestServerId comes from the first closest server, and the details keep their given order,
    // so the last element is server 8.
    some.closestServers = {Avemo::ServerEntry(9, "", "h", 1), Avemo::ServerEntry(8, "", "g", 1)};
    some.pingDetails = {details(9, true, 3), details(8, true, 4)};
    tree = some.toJson();
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"closestServerId", "closestPingDetails", "elapsed", "timestamp"}));
    EXPECT_EQ(tree.get<std::string>("closestServerId"), "9");
    EXPECT_EQ(tree.get_child("closestPingDetails").back().second.get<std::string>("server"), "8");

    // A default result has no ping details, and the closestPingDetails key is then omitted rather
    // than written as empty.
    EXPECT_FALSE(Avemo::ServerSelectionResult().toJson().get_child_optional("closestPingDetails"));
}

} // namespace
