#include "cli/ServerSelectionListener.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/support/LogCapture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Avemo::Kestrun::ServerSelectionListener;

Avemo::ServerEntry entry(int id, const std::string& sponsor, const std::string& name)
{
    Avemo::ServerEntry server(id, "", "ts.example", 8080);
    server.sponsor = sponsor;
    server.name = name;
    return server;
}

// The candidate as the user knows it, and what its error says with every cause.
TEST(ServerSelectionListener, FailureNamesTheServerAndSaysWhy)
{
    const Avemo::Error refused(0, "Latency test failed",
                               std::vector<Avemo::Error>{Avemo::Error(1, "Socket could not be initialized",
                                                                      Avemo::Error::fromErrno(ECONNREFUSED)),
                                                         Avemo::Error(2, "No HTTP URL available")});
    EXPECT_EQ(ServerSelectionListener::failureText(entry(7, "Sponsor", "Oslo"), refused),
              std::string("server 7, Sponsor - Oslo (ts.example:8080): Latency test failed: Socket could not be "
                          "initialized: ") +
                  std::strerror(ECONNREFUSED) + "; No HTTP URL available");
    EXPECT_EQ(ServerSelectionListener::failureText(entry(8, "", ""), Avemo::Error(0, "")),
              "server 8 (ts.example:8080): failed without a reason");
    EXPECT_EQ(ServerSelectionListener::failureText(entry(9, "", "Oslo"), Avemo::Error(0, "x")),
              "server 9, Oslo (ts.example:8080): x");
}

// A selection that found a server despite twelve failed candidates: each is
// named once, ten as warnings and the rest at info level, with one warning
// that counts them; the candidate that answered is not named.
TEST(ServerSelectionListener, FailedCandidatesOfASuccessfulSelectionAreBoundedWarnings)
{
    Avemo::EngineConfiguration configuration(nullptr, "");
    Avemo::ServerSelectionResult result;
    Avemo::PingDetails good;
    good.server = entry(1, "S", "Good");
    good.success = true;
    result.pingDetails.push_back(good);
    result.closestServers.push_back(good.server);
    for (int id = 11; id <= 22; ++id) {
        Avemo::PingDetails failed;
        failed.server = entry(id, "S", "Dead");
        failed.error = Avemo::Error(0, "Latency test failed", Avemo::Error(1, "Cannot read: ", Avemo::Error(25, "x")));
        result.pingDetails.push_back(failed);
    }
    configuration.setServerSelectionResult(result);

    KestrunTest::LogCapture log;
    ServerSelectionListener(nullptr).onSelectionComplete(&configuration);
    std::vector<std::pair<int, std::string>> lines;
    for (const auto& line : log->lines())
        lines.emplace_back(line.level, line.message);
    ASSERT_EQ(lines.size(), 13u);
    for (size_t i = 0; i < 12; ++i) {
        const size_t at = i < 10 ? i : i + 1;
        EXPECT_EQ(lines[at].first, i < 10 ? Avemo::LogWarning : Avemo::LogInfo) << i;
        EXPECT_EQ(lines[at].second, "Server Selection - server " + std::to_string(11 + i) +
                                        ", S - Dead (ts.example:8080): Latency test failed: Cannot read: x");
    }
    EXPECT_EQ(lines[10], std::make_pair(int(Avemo::LogWarning), std::string("Server Selection - 2 more servers failed as well")));
}

} // namespace

namespace {

// The servers never tried: counted, the first ten named (an IPv6 address in
// brackets, a hostile name made printable), the rest counted after them;
// nothing at all when every listed server was a candidate.
TEST(ServerSelectionListener, UntriedServersAreCountedAndTheFirstTenNamed)
{
    Avemo::ServerSelectionResult result;
    result.candidateLimit = 1;
    EXPECT_EQ(ServerSelectionListener::untriedText(result), "");

    result.untried.push_back(Avemo::ServerEntry(2, "", "fd00::2", 8086));
    EXPECT_EQ(ServerSelectionListener::untriedText(result),
              "1 server not tried (at most 1 sponsored and 1 other servers are measured): [fd00::2]:8086");

    result.untried.push_back(Avemo::ServerEntry(3, "", "evil\x1b]0;x\x07", 1));
    for (int id = 4; id <= 12; ++id)
        result.untried.push_back(Avemo::ServerEntry(id, "", "ts" + std::to_string(id) + ".example", 8080));
    std::string expected = "11 servers not tried (at most 1 sponsored and 1 other servers are measured): "
                           "[fd00::2]:8086, evil\uFFFD]0;x\uFFFD:1";
    for (int id = 4; id <= 11; ++id)
        expected += ", ts" + std::to_string(id) + ".example:8080";
    EXPECT_EQ(ServerSelectionListener::untriedText(result), expected + " and 1 more");
}

} // namespace
