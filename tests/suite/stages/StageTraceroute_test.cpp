// The traceroute stage against the reference test server, which traces for
// real (on loopback the route is the one hop to the destination itself).
#include "suite/stages/StageTraceroute.h"

#include "common/ServerProcess.h"
#include "suite/stages/TransferHarness.h"
#include "suite/support/LogCapture.h"

#include "suite/config/StageKinds.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using TestServerSupport::ServerProcess;
using TransferTest::Harness;

// Builds a traceroute stage from the harness's suite, a resolver and calculator made for this
// stage's config, and the harness's listener, which the tests then read for completions and
// errors.
boost::shared_ptr<Avemo::StageTraceroute> makeStage(Harness& harness, const Avemo::Config::Stage& config)
{
    return boost::make_shared<Avemo::StageTraceroute>(harness.suite(), config, harness.resolver(config),
                                                      harness.calculator(config), harness.listener());
}

void runToTheEnd(const boost::shared_ptr<Avemo::StageTraceroute>& stage)
{
    // The stage runs on its own thread. A failed ASSERT inside this void helper returns only from
    // the helper, so the calling test goes on and its later expectations report the fallout too.
    TransferTest::StageThread thread(stage);
    ASSERT_TRUE(thread.join(6000));
}

TEST(StageTraceroute, AsksTheServerAndLogsItsRoute)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    // Each case pairs a destination with its CONFIG text and the route line the stage must log.
    // The IPv6 case sends config text with a double space, which the server's record has to show
    // unchanged.
    struct Case {
        const char* host;
        const char* config;
        const char* route;
    } cases[] = {
        {"127.0.0.1", "", "TRACEROUTE 127.0.0.1 1 127.0.0.1"},
        {"::1", "-q 1  -w 2", "TRACEROUTE ::1 1 ::1"},
    };
    // Each case gets its own log capture and harness, so log counts and listener events do not
    // carry over. The server is shared, so its records pile up, and each case finds its own by
    // host.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        KestrunTest::LogCapture log;
        Harness harness(server.port());
        auto stage = makeStage(harness, Avemo::Config::Traceroute(c.host, c.config));
        runToTheEnd(stage);
        EXPECT_TRUE(harness.listener()->errors().empty());
        ASSERT_EQ(harness.listener()->completions().size(), 1u);
        // The completion must carry the Traceroute stage type as a plain number.
        EXPECT_EQ(harness.listener()->completions()[0].stageType, uint32_t(Avemo::Config::StageType::Traceroute));
        EXPECT_EQ(log->count(Avemo::LogInfo, std::string("Traceroute result: ") + c.route), 1u);

        // The server's own record shows what reached it: the CONFIG text exactly as sent, and that
        // the trace reached its destination.
        const auto record = server.findRecord("traceroute", "host", c.host);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->at("config"), c.config) << "the CONFIG text arrives as sent";
        EXPECT_EQ(record->at("reached"), true);
    }
    // The CONFIG part is added only when the config text is non-empty. "h" with "" gives
    // "TRACEROUTE h\n", and "h" with "-q 1" gives "TRACEROUTE h CONFIG -q 1\n".
    EXPECT_EQ(Avemo::StageTraceroute::commandLine("h", ""), "TRACEROUTE h\n");
    EXPECT_EQ(Avemo::StageTraceroute::commandLine("h", "-q 1"), "TRACEROUTE h CONFIG -q 1\n");
}

TEST(StageTraceroute, AnEmptyHostFailsWithoutAConnection)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    // An empty host with non-empty config text still fails before any socket exists. The failure
    // is code 8, the stage holds no socket, and the server logs no open connection.
    auto stage = makeStage(harness, Avemo::Config::Traceroute("", "x"));
    runToTheEnd(stage);
    const auto errors = harness.listener()->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code(), 8);
    EXPECT_EQ(errors[0].message(), "Missing traceroute destination host.");
    EXPECT_FALSE(stage->socket());
    EXPECT_TRUE(server.records("open", 1, 300).empty()) << "nothing connected";
}

// The refusal is the reply without its line ending, and only that, in
// every mode: a plain reply ends in a lone LF, an AES one decodes to none.
TEST(StageTraceroute, ARefusalIsTheStagesErrorWordForWord)
{
    // With this flag the server answers TRACEROUTE with an error reply instead of a route.
    ServerProcess server({"--error-reply", "TRACEROUTE"});
    ASSERT_TRUE(server.running());
    // The same refusal is checked in plain text and under AES. In both modes it must surface as
    // code 6 carrying the decoded reply text, and no completion may be reported.
    for (bool aes : {false, true}) {
        SCOPED_TRACE(aes ? "aes" : "plain");
        Harness harness(server.port());
        if (aes)
            harness.useAes();
        auto stage = makeStage(harness, Avemo::Config::Traceroute("127.0.0.1", ""));
        runToTheEnd(stage);
        const auto errors = harness.listener()->errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code(), 6);
        EXPECT_EQ(errors[0].message(), "ERROR refused by configuration");
        EXPECT_TRUE(harness.listener()->completions().empty());
    }
    // Both a CRLF and a lone LF are stripped, and text without a line ending comes back unchanged.
    EXPECT_EQ(Avemo::StageTraceroute::withoutLineEnding("ERROR x\r\n"), "ERROR x");
    EXPECT_EQ(Avemo::StageTraceroute::withoutLineEnding("ERROR x\n"), "ERROR x");
    EXPECT_EQ(Avemo::StageTraceroute::withoutLineEnding("ERROR xy"), "ERROR xy");
}

// A server that closes instead of answering: an error, never a completion.
TEST(StageTraceroute, NoReplyBeforeTheServerClosesIsAReadFailure)
{
    // The server takes the TRACEROUTE command and never answers, then drops the client after 500
    // ms idle. The stage therefore reads 0 bytes and reports a code 6 read failure whose cause
    // gives the byte count.
    ServerProcess server({"--stall", "TRACEROUTE", "--idle-timeout-ms", "500"});
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    auto stage = makeStage(harness, Avemo::Config::Traceroute("127.0.0.1", ""));
    runToTheEnd(stage);
    EXPECT_TRUE(harness.listener()->completions().empty());
    const auto errors = harness.listener()->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code(), 6);
    EXPECT_EQ(errors[0].message(), "Cannot read: ");
    ASSERT_TRUE(errors[0].cause());
    EXPECT_EQ(errors[0].cause()->message(), "Cannot read from socket (0 bytes read)");
    // This record confirms that the server's idle timeout ended the connection, not the stage.
    const auto record = server.findRecord("connection", "end", "idle-timeout");
    ASSERT_TRUE(record) << "the server really dropped the client";
}

// A host program appends the stage to a suite; the engine runs it as type 5.
TEST(StageTraceroute, RunsAsAStageOfASuite)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    KestrunTest::LogCapture log;
    Harness harness(server.port());
    // The suite config is copied and a localhost Traceroute stage is appended. A fresh suite is
    // built on the harness's socket factory, clock and thread factory, so the stage runs through
    // the suite's own start path.
    auto config = harness.suite()->config();
    config.stages().push_back(Avemo::Config::Traceroute("localhost", ""));
    auto suite = Avemo::Suite::create(config, harness.suite()->socketFactory(), harness.suite()->clock(),
                                      harness.suite()->threadFactory(), nullptr);
    suite->setProgressListener(harness.listener());
    suite->startNextStage();
    ASSERT_TRUE(harness.listener()->waitForEnd(6000));
    EXPECT_TRUE(harness.listener()->errors().empty());
    ASSERT_EQ(harness.listener()->completions().size(), 1u);
    // Only the prefix is checked, so the hop address that localhost resolved to is left unchecked.
    EXPECT_EQ(log->countContaining("Traceroute result: TRACEROUTE localhost 1 "), 1u);
}

} // namespace
