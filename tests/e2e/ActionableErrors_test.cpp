// What the real binary tells a user when something goes wrong, and that it
// tells nothing wrong when nothing did: a broken transfer names its cause in
// every format, a bind interface that does not exist is named with the
// system's reason, and a run that went well logs no error and saves the
// network at its end.
#include "e2e/World.h"

#include "common/ChildProcess.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

using namespace E2e;

// The kernel's own words for the two ways a connection the server resets
// fails on the client's side.
const std::regex Cause("Cannot (read|write): (Connection reset by peer|Broken pipe)");

class BrokenTransfer : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(BrokenTransfer, MessageCarriesTheCause)
{
    const std::string& format = GetParam();
    const Scenario s{"", 200, document(serverList(1)), "", {"--reset-after-bytes 100000"},
                     {"-s", "11", "-f", format}, Ca::Trusted, 2, {}, {}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, 2) << o.run.err << o.run.out;
    std::string message;
    if (format == "json") {
        std::istringstream lines(o.run.out);
        for (std::string line; std::getline(lines, line);) {
            const auto event = boost::json::parse(line).as_object();
            if (event.contains("error"))
                message = event.at("error").as_string().c_str();
        }
    } else {
        const std::string prefix = format == "csv" ? "[error] Test failed to complete: " : "[error] ";
        std::istringstream lines(o.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix + "Cannot ", 0) == 0)
                message = line.substr(prefix.size());
    }
    EXPECT_TRUE(std::regex_match(message, Cause)) << "message: " << message << "\n" << o.err << o.run.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, BrokenTransfer, ::testing::Values("csv", "json", "human-readable"),
                         [](const auto& info) { return info.param == "human-readable" ? "humanReadable" : info.param; });

// One failure of each kind, in each format: the run ends with its status,
// and the user reads why, not a message whose cause is missing (one that
// ends in ": ", or an empty error line).
struct Failure {
    std::string name;
    int configStatus;
    std::string configBody;
    std::vector<std::string> servers;
    std::vector<std::string> args;
    int status;
    std::string cause; // a pattern found on standard output or error
    std::map<std::string, std::string> files = {};
};

std::vector<Failure> failures()
{
    const std::string doc = document(serverList(1));
    const std::string stalled = R"(Timed out after \d+ m?s: nothing received \(Resource temporarily unavailable\))";
    const std::string legacyList =
        R"([{"id":31,"host":"ts-two.kestrun.example:8082","url":"http://ts-two.kestrun.example/kestrun/upload",)"
        R"("name":"Peer","sponsor":"Python","country":"Norway"}])";
    return {
        {"StallAfterHI", 200, doc, {"--stall HI"}, {"-s", "11"}, 2, "Cannot read from socket: " + stalled},
        // The address lookup is not needed for the measurement: the run goes on.
        {"StallAfterGETIP", 200, doc, {"--stall GETIP"}, {"-s", "11"}, 0, "Cannot read: " + stalled},
        {"StallAfterPING", 200, doc, {"--stall PING"}, {"-s", "11"}, 2, "Cannot read: " + stalled},
        {"StallAfterDOWNLOAD", 200, doc, {"--stall DOWNLOAD"}, {"-s", "11"}, 2, stalled},
        {"Reset", 200, doc, {"--reset-after-bytes 100000"}, {"-s", "11"}, 2,
         "Cannot (read|write): (Connection reset by peer|Broken pipe)"},
        {"ConfigurationNotJson", 200, "<html>down</html>", {}, {}, 2,
         "the downloaded configuration is not JSON at line 1, column 1: "},
        {"ConfigurationNestedTooDeep", 200, std::string(100000, '['), {}, {}, 2,
         "the downloaded configuration nests deeper than 64 levels"},
        {"ConfigurationOverTheLimit", 200, "@204801", {}, {}, 2,
         "the answer is larger than the limit of 204800 bytes"},
        {"RateLimitWithoutTitleOrMessage", 429, "{}", {}, {}, 173, R"(Limit reached \(status 429\))"},
        {"RateLimitWithEmptyTitle", 429, R"({"title":"","message":"Try again later."})", {}, {}, 173,
         R"(\[error\] Try again later\.)"},
        {"UnknownServerId", 200, doc, {}, {"-s", "99"}, 2, "Cannot find serverid in configuration: 99"},
        {"ServerIdZero", 200, doc, {}, {"-s", "0"}, 2, "Specified invalid server ID number: 0"},
        {"LegacyLatencyDocumentMissing", 200, document(legacyList), {}, {"-s", "31"}, 2,
         "Latency document not found", {{"http_peer", "80 www"}, {"www/kestrun/upload", ""}}},
    };
}

class EveryFailure : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryFailure, EndsWithItsStatusAndSaysWhy)
{
    const std::string& format = GetParam();
    // A message that stops where its cause should follow, or an error
    // record with nothing in it.
    const std::regex causeMissing(R"((: |\[error\] ?)("|$))");
    for (const Failure& f : failures()) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> args = f.args;
        args.insert(args.end(), {"-f", format});
        Scenario s{f.name, f.configStatus, f.configBody, "", f.servers, args, Ca::Trusted, f.status, {}, {}};
        s.files = f.files;
        const Outcome o = runScenario(s);
        ASSERT_FALSE(o.run.timedOut) << o.err;
        EXPECT_EQ(o.run.exitStatus, f.status) << o.err << o.run.out;
        const std::string shown = o.run.out + "\n" + o.err;
        EXPECT_TRUE(std::regex_search(shown, std::regex(f.cause))) << f.cause << "\n" << o.err << o.run.out;
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("error") == std::string::npos)
                continue;
            EXPECT_FALSE(std::regex_search(line, causeMissing)) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFailure, ::testing::Values("human-readable", "csv", "json"),
                         [](const auto& info) { return info.param == "human-readable" ? "humanReadable" : info.param; });

// No such interface: the run ends as before, but the user reads which
// interface it was and why it cannot be used: where the configuration
// request fails, and where the test's own sockets fail (the configuration
// then comes from the local file).
TEST_F(NamespacedRun, UnknownBindInterfaceIsNamedWithTheReason)
{
    struct Case {
        std::string fallback;
        std::vector<std::string> servers;
        std::string line;
    } cases[] = {
        {"", {}, "[error] Configuration - Failed binding local connection end: interface eth9: No such device "
                 "(UnknownException)"},
        // Every engine socket takes the binding, so the latency stage's
        // first connection is where it fails.
        {document(serverList(1)), {""}, "Socket could not be initialized: interface eth9: No such device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Scenario s{"", 200, document(serverList(1)), c.fallback, c.servers, {"-I", "eth9", "-s", "11"},
                         Ca::Trusted, 2, {}, {}};
        const Outcome o = runScenario(s);
        ASSERT_FALSE(o.run.timedOut);
        EXPECT_EQ(o.run.exitStatus, 2) << o.run.err << o.run.out;
        EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
    }
}

// A saved run with info records shown: not one error record, and the network
// at the end is the one the test used, as at its start and as the test
// server saw it. The web host, whose route names the device, is not known in
// this world, as it is not wherever the client is run; a warning says so.
TEST_F(NamespacedRun, WellRunTestLogsNoErrorAndSavesTheEndNetwork)
{
    std::string doc = document(serverList(1));
    const std::string app = R"({"app":{"ispName":"Loopback ISP")";
    doc.replace(0, app.size(),
                app + R"(,"saveTestResultUrl":"https://config.kestrun.example/kestrun/save","resultFormat":"json")");
    Scenario s{"", 200, doc, "", {"--rate-mbit 200"}, {"-s", "11", "-f", "json", "-vv"}, Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = boost::json::object{{"status", 200}, {"body", R"({"guid":"g-1"})"}};
    s.files["hosts.override"] = "127.0.0.1 localhost kestrun-e2e config.kestrun.example ts-one.kestrun.example\n";
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_NE(o.err.find(R"("level":"info")"), std::string::npos) << "info records are shown: " << o.err;
    EXPECT_NE(o.err.find("Failed to resolve host www.kestrun.example"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(R"("level":"error")"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("[error]"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("non-initialized"), std::string::npos) << o.err;

    boost::json::object body;
    for (const auto& record : o.log("https.log"))
        if (record.at("method") == "POST")
            body = boost::json::parse(record.at("body").as_string()).as_object();
    ASSERT_TRUE(body.contains("end")) << o.err;
    ASSERT_TRUE(body.at("end").is_object()) << "end: " << boost::json::serialize(body.at("end"));
    const auto& start = body.at("start").at("network").as_object();
    const auto& end = body.at("end").at("network").as_object();
    EXPECT_EQ(end.at("deviceIpAddress"), start.at("deviceIpAddress"));
    EXPECT_EQ(end.at("interface"), start.at("interface"));
    EXPECT_EQ(end.contains("macAddress"), start.contains("macAddress"));
    if (end.contains("macAddress") && start.contains("macAddress")) {
        EXPECT_EQ(end.at("macAddress"), start.at("macAddress"));
    }
    EXPECT_EQ(body.at("end").at("connectivity").at("isVPN"), false);
    const auto connections = o.connections(8081);
    ASSERT_FALSE(connections.empty());
    for (const auto& c : connections)
        EXPECT_EQ(c.at("peer"), end.at("deviceIpAddress")) << "the test server saw the client at another address";
}

} // namespace
