// Traceroute over a route of real routers: tests/e2e/in_route_chain joins
// four network namespaces (server, router, router, target) with veth pairs,
// and the engine's traceroute stage (kestrun-trace-client) asks the test
// server beside it to trace. The kernel's routers are the ground truth: the
// hops must be exactly theirs.
#include "e2e/World.h"

#include "common/ChildProcess.h"
#include "common/TestCertificates.h"

#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace {

const std::string Chain = std::string(KESTRUN_SOURCE_DIR) + "/tests/e2e/in_route_chain";
const std::string TraceClient = std::string(KESTRUN_BIN_DIR) + "/kestrun-trace-client";

bool chainsAvailable()
{
    // Veth pairs and namespaces need CAP_NET_ADMIN: root, or a user namespace
    // as in_route_chain makes one.
    static const bool available = [] {
        std::vector<std::string> argv{"unshare"};
        if (geteuid() != 0)
            argv.insert(argv.end(), {"--user", "--map-root-user"});
        argv.insert(argv.end(), {"--net", "--", "ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        return TestSupport::runProgram(argv, 10000).exitStatus == 0;
    }();
    return available;
}

class RouteChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!chainsAvailable())
            GTEST_SKIP() << "network namespaces with veth pairs cannot be made here";
        setenv("KESTRUN_BIN_DIR", KESTRUN_BIN_DIR, 1);
    }

    // Runs the trace client for each destination inside one chain; the
    // client's output, one block per destination, and the test server's log.
    struct Traced {
        TestSupport::RunResult run;
        std::string dir;
    };
    Traced trace(const std::vector<std::string>& destinations)
    {
        Traced t;
        t.dir = TestSupport::makeTempDir("chain");
        std::string script;
        for (const std::string& d : destinations)
            script += "echo '== " + d + "'; '" + TraceClient + "' 8081 '" + d + "'; ";
        t.run = TestSupport::runProgram({Chain, t.dir, "bash", "-c", script}, 120000);
        return t;
    }

    // The route the engine logged for a destination, as words.
    static std::vector<std::string> route(const std::string& out, const std::string& destination)
    {
        const size_t block = out.find("== " + destination + "\n");
        if (block == std::string::npos)
            return {};
        const size_t end = out.find("\n== ", block + 1);
        const std::string text = out.substr(block, end == std::string::npos ? std::string::npos : end - block);
        std::smatch m;
        if (!std::regex_search(text, m, std::regex(R"(\[info\] Traceroute result: TRACEROUTE (\S+) (\d+)((?: \S+)*)\n)")))
            return {};
        std::vector<std::string> hops;
        std::istringstream words(m[3].str());
        for (std::string w; words >> w;)
            hops.push_back(w);
        EXPECT_EQ(m[1].str(), destination);
        EXPECT_EQ(std::stoul(m[2].str()), hops.size()) << "the count is the number of hops";
        return hops;
    }
};

TEST_F(RouteChain, TheHopsAreTheRoutersThenTheTarget)
{
    const Traced t = trace({"10.215.3.2", "fd15:3::2"});
    ASSERT_FALSE(t.run.timedOut);
    ASSERT_EQ(t.run.exitStatus, 0) << t.run.err << t.run.out;
    EXPECT_EQ(route(t.run.out, "10.215.3.2"),
              (std::vector<std::string>{"10.215.1.2", "10.215.2.2", "10.215.3.2"}))
        << t.run.out;
    EXPECT_EQ(route(t.run.out, "fd15:3::2"),
              (std::vector<std::string>{"fd15:1::2", "fd15:2::2", "fd15:3::2"}))
        << t.run.out;
    EXPECT_EQ(t.run.out.find("error "), std::string::npos) << t.run.out;
}

// Past the target nothing answers: the routers, then silence, and the
// reply still comes in time for the client (which waits 3 s): the server
// stops after 2 s.
TEST_F(RouteChain, BeyondTheTargetTheRestIsSilent)
{
    const Traced t = trace({"10.215.4.2", "fd15:4::2"});
    ASSERT_FALSE(t.run.timedOut);
    ASSERT_EQ(t.run.exitStatus, 0) << t.run.err << t.run.out;
    for (const auto& [destination, first, second] :
         {std::tuple<std::string, std::string, std::string>{"10.215.4.2", "10.215.1.2", "10.215.2.2"},
          {"fd15:4::2", "fd15:1::2", "fd15:2::2"}}) {
        SCOPED_TRACE(destination);
        // A route at all means the reply came within the client's 3 s.
        const std::vector<std::string> hops = route(t.run.out, destination);
        ASSERT_GE(hops.size(), 3u) << t.run.out;
        EXPECT_LE(hops.size(), 30u);
        EXPECT_EQ(hops[0], first);
        EXPECT_EQ(hops[1], second);
        for (size_t i = 2; i < hops.size(); ++i)
            EXPECT_EQ(hops[i], "*") << i;
        // The server's own account: it gave up after its 2 s.
        bool logged = false;
        for (const auto& record : E2e::Outcome{{}, t.dir, {}}.log("ts.log")) {
            if (record.at("event") != "traceroute" || record.at("host") != destination.c_str())
                continue;
            logged = true;
            EXPECT_EQ(record.at("reached"), false);
            EXPECT_GE(record.at("durationMs").to_number<int64_t>(), 1900);
            EXPECT_LE(record.at("durationMs").to_number<int64_t>(), 2600);
            EXPECT_EQ(record.at("hops").as_array().size(), hops.size());
        }
        EXPECT_TRUE(logged);
    }
}

} // namespace
