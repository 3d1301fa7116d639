// The bind address option through the real binary: every connection of the
// run leaves from it. The peers are the judges: each test server logs the
// address of every line-protocol connection it accepted (server selection's
// address probes and pings included), the kernel counts the packet-loss
// datagrams by source address (nftables), and the HTTPS service logs the
// peer of every request.
#include "common/ChildProcess.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace E2e;

const std::string Bound = "127.0.0.5";

// Counts the datagrams to the test servers by whether they come from the
// bound address; nothing is dropped.
const char* const UdpBySource = "table inet kestrun {\n"
                                "  chain input {\n"
                                "    type filter hook input priority 0; policy accept;\n"
                                "    udp dport 8081-8083 ip saddr 127.0.0.5 counter comment \"bound\"\n"
                                "    udp dport 8081-8083 ip saddr != 127.0.0.5 counter comment \"other\"\n"
                                "  }\n"
                                "}\n";

TEST_F(NamespacedRun, EveryConnectionLeavesFromTheBoundAddress)
{
    if (TestSupport::runProgram({"nft", "--version"}, 10000).exitStatus != 0)
        GTEST_SKIP() << "nft is not installed";
    // Three candidates, so that server selection probes and pings each of
    // them; packet loss and TCP and UDP loaded latency beside the transfers.
    std::string doc = document(serverList(3));
    const std::string global = R"("global":{)";
    doc.insert(doc.find(global) + global.size(), R"("loadedLatency":{"enableTcp":true,"enableUdp":true},)");
    const std::string rate = "--rate-mbit 100";
    Scenario s{"", 200, doc, "", {rate, rate, rate}, {"-i", Bound, "-f", "json"}, Ca::Trusted, 0, {}, {}};
    s.files["nftables"] = UdpBySource;
    s.routes["/api/embed/api.php"] =
        boost::json::object{{"status", 200}, {"content_type", "text/plain"}, {"body", "resultid=7"}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;

    int servers = 0;
    std::int64_t connections = 0;
    for (int port = 8081; port <= 8083; ++port) {
        SCOPED_TRACE(port);
        int opened = 0;
        for (const auto& record : o.log("ts-" + std::to_string(port) + ".log")) {
            if (record.at("event") != "open" && record.at("event") != "connection" && record.at("event") != "ploss")
                continue;
            EXPECT_EQ(boost::json::value_to<std::string>(record.at("peer")), Bound) << boost::json::serialize(record);
            opened += record.at("event") == "open";
        }
        // An address probe and a latency connection at least, each.
        EXPECT_GE(opened, 2);
        servers += opened > 0;
        connections += opened;
    }
    EXPECT_EQ(servers, 3);
    EXPECT_GE(connections, 10) << "selection, latency, transfers and their companions";

    EXPECT_GT(o.nftCounted("bound"), 0) << "no packet-loss datagram was counted";
    EXPECT_EQ(o.nftCounted("other"), 0) << "datagrams left from another address";

    int requests = 0;
    for (const auto& request : o.log("https.log")) {
        EXPECT_EQ(boost::json::value_to<std::string>(request.at("peer")), Bound) << request.at("path");
        ++requests;
    }
    EXPECT_GE(requests, 2) << "the configuration and the saved result";
}

} // namespace
