// The fault and ground-truth knobs of the server, each seen from a client.
#include "common/ServerProcess.h"
#include "common/Tries.h"
#include "testserver/ProtocolClient.h"

#include "testserver/ServerConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

using namespace TestServerSupport;
using Clock = std::chrono::steady_clock;

namespace {

int64_t millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct RefuseCase {
    const char* refused;
    Mode mode;
    int rotationKey;
};

class TestServerRefusedGreeting : public testing::TestWithParam<RefuseCase> {};

// A refused greeting gets a plain "ERROR" whatever its mode, and the same
// connection may greet again in another mode.
TEST_P(TestServerRefusedGreeting, GetsPlainErrorAndMayGreetAgain)
{
    const RefuseCase c = GetParam();
    ServerProcess server({"--refuse", c.refused});
    LineClient client(server.port());
    ClientCodec codec(c.mode, c.rotationKey);
    client.sendRaw(codec.encode("HI"));
    EXPECT_EQ(client.readLine().value_or("").rfind("ERROR", 0), 0u);
    const Mode fallback = c.mode == Mode::Plain ? Mode::Rotation : Mode::Plain;
    ClientCodec second(fallback, 3);
    client.sendRaw(second.encode("HI"));
    EXPECT_EQ(second.decode(client.readLine().value_or("")).rfind("HELLO", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TestServerRefusedGreeting,
                         testing::Values(RefuseCase{"aes", Mode::Aes, 0}, RefuseCase{"rotation", Mode::Rotation, 5},
                                         RefuseCase{"plain", Mode::Plain, 0}),
                         [](const testing::TestParamInfo<RefuseCase>& info) { return std::string(info.param.refused); });

TEST(TestServerKnobs, StallAndErrorReplyActOnTheirCommandOnly)
{
    ServerProcess server({"--stall", "PING", "--error-reply", "GETIP,INITPLOSS"});
    Session session(server.port(), Mode::Aes);
    ASSERT_EQ(session.greeting().rfind("HELLO", 0), 0u);
    EXPECT_FALSE(session.ask("PING 1", 300).has_value());
    // Refusals travel in the connection's mode like any reply.
    EXPECT_EQ(session.ask("GETIP"), "ERROR refused by configuration");
    EXPECT_EQ(session.ask("INITPLOSS"), "ERROR refused by configuration");
    EXPECT_EQ(session.ask("ME 1000001 1000001"), "OK ME 1000001");
}

// Instead of an answer the connection ends: closed (FIN) or reset (RST),
// for its command only; the greeting too.
TEST(TestServerKnobs, CloseOnAndResetOnEndTheConnectionAtTheirCommand)
{
    struct Case {
        std::vector<std::string> flags;
        const char* command; // the first command not answered; nullptr: the greeting
        bool reset;
    } cases[] = {
        {{"--close-on", "PING"}, "PING 1", false},
        {{"--reset-on", "GETIP,PING"}, "GETIP", true},
        {{"--close-on", "HI"}, nullptr, false},
        {{"--reset-on", "HI"}, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags[0] + " " + c.flags[1]);
        ServerProcess server(c.flags);
        LineClient client(server.port());
        ClientCodec codec(Mode::Plain);
        ASSERT_TRUE(client.sendRaw(codec.encode("HI")));
        if (c.command) {
            ASSERT_EQ(client.readLine().value_or("").rfind("HELLO", 0), 0u);
            ASSERT_TRUE(client.sendRaw(codec.encode("CAPABILITIES")));
            EXPECT_EQ(client.readLine().value_or("").rfind("CAPABILITIES", 0), 0u) << "other commands are answered";
            ASSERT_TRUE(client.sendRaw(codec.encode(c.command)));
        }
        bool reset = false;
        EXPECT_TRUE(client.waitClosed(3000, &reset));
        EXPECT_EQ(reset, c.reset);
    }
}

TEST(TestServerKnobs, ExtraLineFollowsTheFirstReplyOfItsCommandsOnly)
{
    ServerProcess server({"--extra-line", "HI,PING", "--extra-line", "UPLOAD_STATS"});
    Session session(server.port(), Mode::Aes);
    ASSERT_EQ(session.greeting().rfind("HELLO", 0), 0u);
    // The unasked-for line travels in the connection's mode, right behind
    // the reply it came with.
    EXPECT_EQ(session.receive(), "NOTICE this line answers no request");
    EXPECT_EQ(session.ask("GETIP").value_or("").rfind("YOURIP", 0), 0u);
    EXPECT_FALSE(session.receive(200).has_value());
    EXPECT_EQ(session.ask("PING 7"), "PONG 7");
    EXPECT_EQ(session.receive(), "NOTICE this line answers no request");
    EXPECT_EQ(session.ask("PING 8"), "PONG 8");
    EXPECT_EQ(session.receive(), "NOTICE this line answers no request");
    EXPECT_EQ(session.ask("UPLOAD_STATS 10000 5 0"), "OK UPLOAD_STATS");
    EXPECT_EQ(session.receive(), "NOTICE this line answers no request");
}

// PING answered in other words: the stamp where the words say, the
// connection's PING before it for {previous} (nothing for the first), a
// PING without a number leaving its place empty; refusals stay refusals.
TEST(TestServerKnobs, PingReplyAnswersInTheGivenWords)
{
    ServerProcess server({"--ping-reply", "OK {stamp} after {previous}.", "--ping-error-every", "4"});
    Session session(server.port(), Mode::Rotation, "", 3);
    EXPECT_EQ(session.ask("PING 17"), "OK 17 after .");
    EXPECT_EQ(session.ask("PING 18"), "OK 18 after 17.");
    EXPECT_EQ(session.ask("PING"), "OK  after 18.");
    EXPECT_EQ(session.ask("PING 20"), "ERROR refused by configuration");
    EXPECT_EQ(session.ask("PING 21"), "OK 21 after 20.");
    ServerProcess usual;
    Session plain(usual.port(), Mode::Plain);
    EXPECT_EQ(plain.ask("PING 5"), "PONG 5");
    EXPECT_EQ(plain.ask("PING"), "PONG");
}

TEST(TestServerKnobs, PingDelaysAreUsedInTurnAndCountFromArrival)
{
    // Each duration is at least its delay on every try; the upper bounds,
    // which a stall can break, on one try of three.
    const std::string missed = TestSupport::missedOnEveryTry(3, [] {
        ServerProcess server({"--ping-delay-ms", "100,300"});
        Session session(server.port(), Mode::Plain);
        auto start = Clock::now();
        EXPECT_TRUE(session.ask("PING 1"));
        const int64_t first = millisSince(start);
        start = Clock::now();
        EXPECT_TRUE(session.ask("PING 2"));
        const int64_t second = millisSince(start);
        EXPECT_GE(first, 100);
        EXPECT_GE(second, 300);
        // Two PINGs sent together: the third and fourth delays (100 and
        // 300) both count from their common arrival; one after the other
        // would take at least 400 ms.
        start = Clock::now();
        EXPECT_TRUE(session.client().sendRaw("PING 3\nPING 4\n"));
        EXPECT_TRUE(session.receive());
        EXPECT_TRUE(session.receive());
        const int64_t both = millisSince(start);
        EXPECT_GE(both, 300);
        const bool within = first < 250 && second < 450 && both < 390;
        return within ? std::string() : std::to_string(first) + "/" + std::to_string(second) + "/" +
                                            std::to_string(both) + " ms";
    });
    EXPECT_EQ(missed, "") << "under 250/450/390 ms";
}

// A PING that arrives while the server waits to answer the one before it is
// timed from its own arrival: its reply comes one delay after it was sent,
// not one delay after the first reply.
TEST(TestServerKnobs, APingSentDuringTheWaitCountsFromItsOwnArrival)
{
    const std::string missed = TestSupport::missedOnEveryTry(3, [] {
        ServerProcess server({"--ping-delay-ms", "300"});
        Session session(server.port(), Mode::Plain);
        const auto start = Clock::now();
        EXPECT_TRUE(session.send("PING 1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_TRUE(session.send("PING 2"));
        EXPECT_EQ(session.receive(), "PONG 1");
        EXPECT_EQ(session.receive(), "PONG 2");
        const int64_t both = millisSince(start);
        EXPECT_GE(both, 450);
        return both < 580 ? std::string() : std::to_string(both) + " ms";
    });
    EXPECT_EQ(missed, "") << "under 580 ms; stamped when read, it takes at least 600";
}

// Every third PING is refused after its own delay, which it takes in turn.
TEST(TestServerKnobs, PingErrorEveryRefusesInTurn)
{
    const std::string missed = TestSupport::missedOnEveryTry(3, [] {
        ServerProcess server({"--ping-delay-ms", "0,80", "--ping-error-every", "3"});
        Session session(server.port(), Mode::Rotation, "", 4);
        const std::vector<std::string> expected = {"PONG 1", "PONG 2", "ERROR refused by configuration",
                                                   "PONG 4", "PONG 5", "ERROR refused by configuration"};
        std::string late;
        for (size_t i = 0; i < expected.size(); ++i) {
            const auto start = Clock::now();
            EXPECT_EQ(session.ask("PING " + std::to_string(i + 1)), expected[i]) << i;
            const int64_t took = millisSince(start);
            if (i % 2) {
                EXPECT_GE(took, 80) << i;
            } else if (took >= 70) {
                late += "PING " + std::to_string(i + 1) + " took " + std::to_string(took) + " ms ";
            }
        }
        return late;
    });
    EXPECT_EQ(missed, "") << "the PINGs without a delay must be answered within 70 ms";
}

TEST(TestServerKnobs, RateLimitPacesTheDownloadPayload)
{
    const std::string missed = TestSupport::missedOnEveryTry(3, [] {
        ServerProcess server({"--rate-mbit", "80"});
        Session session(server.port(), Mode::Plain);
        const auto start = Clock::now();
        EXPECT_TRUE(session.send("DOWNLOAD 2000000")); // 16 Mbit: 200 ms at 80 Mbit/s
        EXPECT_EQ(session.client().readBytes(2000000).size(), 2000000u);
        const int64_t took = millisSince(start);
        EXPECT_GE(took, 190); // unpaced, it takes a few milliseconds
        return took < 400 ? std::string() : std::to_string(took) + " ms";
    });
    EXPECT_EQ(missed, "") << "200 ms at the pace, under 400 ms";
}

TEST(TestServerKnobs, ResetAfterBytesResetsTheTransferConnection)
{
    ServerProcess server({"--reset-after-bytes", "100000"});
    {
        Session session(server.port(), Mode::Plain, "downloader");
        ASSERT_TRUE(session.send("DOWNLOAD 1000000"));
        EXPECT_EQ(session.client().readBytes(1000000).size(), 100000u);
        bool reset = false;
        EXPECT_TRUE(session.client().waitClosed(2000, &reset));
        EXPECT_TRUE(reset);
    }
    {
        Session session(server.port(), Mode::Plain, "uploader");
        session.client().sendRaw("UPLOAD 1000000 1 1\n" + std::string(200000, 'u'));
        EXPECT_TRUE(session.client().waitClosed(2000));
    }
    for (const char* id : {"downloader", "uploader"}) {
        const auto record = server.findRecord("connection", "clientId", id);
        ASSERT_TRUE(record.has_value()) << id;
        EXPECT_EQ(record->at("end").as_string(), "reset-after-bytes");
        EXPECT_GE(record->at("downloadBytes").as_int64() + record->at("uploadBytes").as_int64(), 100000);
    }
}

// A client that goes silent without closing frees its connection after the
// idle time, and the log says why.
TEST(TestServerKnobs, SilentClientIsDroppedAfterTheIdleTime)
{
    ServerProcess server({"--idle-timeout-ms", "200"});
    Session session(server.port(), Mode::Plain, "sleeper");
    const auto start = Clock::now();
    EXPECT_TRUE(session.client().waitClosed(3000));
    EXPECT_GE(millisSince(start), 180);
    const auto record = server.findRecord("connection", "clientId", "sleeper");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("end").as_string(), "idle-timeout");
}

TEST(TestServerKnobs, NoUploadStatsHidesAndRefusesTheCommand)
{
    ServerProcess server({"--no-upload-stats"});
    Session session(server.port(), Mode::Rotation, "", 7);
    EXPECT_EQ(session.ask("CAPABILITIES").value_or("").find("UPLOAD_STATS"), std::string::npos);
    EXPECT_EQ(session.ask("UPLOAD_STATS 15000 16 0").value_or("").rfind("ERROR", 0), 0u);
}

// Each read of what arrives, with the time it came, until a line feed.
std::vector<std::pair<std::string, int64_t>> piecesOfOneLine(int fd, Clock::time_point start)
{
    std::vector<std::pair<std::string, int64_t>> pieces;
    std::string all;
    while (all.find('\n') == std::string::npos && millisSince(start) < 5000) {
        pollfd watch{fd, POLLIN, 0};
        if (::poll(&watch, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        pieces.emplace_back(std::string(buffer, size_t(n)), millisSince(start));
        all.append(buffer, size_t(n));
    }
    return pieces;
}

// Every reply in two halves a pause apart, in every mode, refusals of a
// greeting too; joined, the halves are the reply.
TEST(TestServerKnobs, SplitRepliesComeInTwoHalvesAPauseApart)
{
    ServerProcess server({"--split-replies-ms", "200", "--refuse", "rotation"});
    struct Case {
        Mode mode;
        int rotationKey;
        std::string expected;
    };
    for (const Case& c : {Case{Mode::Plain, 0, "HELLO"}, Case{Mode::Aes, 0, "HELLO"}, Case{Mode::Rotation, 3, "ERROR"}}) {
        SCOPED_TRACE(c.rotationKey);
        LineClient client(server.port());
        ClientCodec codec(c.mode, c.rotationKey);
        const auto start = Clock::now();
        ASSERT_TRUE(client.sendRaw(codec.encode("HI")));
        const auto pieces = piecesOfOneLine(client.fd(), start);
        ASSERT_EQ(pieces.size(), 2u);
        const std::string wire = pieces[0].first + pieces[1].first;
        EXPECT_EQ(pieces[0].first.size(), wire.size() / 2);
        EXPECT_GE(pieces[1].second - pieces[0].second, 150);
        EXPECT_LT(pieces[1].second - pieces[0].second, 1500);
        ASSERT_EQ(wire.back(), '\n');
        const std::string text = c.expected == "ERROR" ? wire.substr(0, wire.size() - 1)
                                                       : codec.decode(wire.substr(0, wire.size() - 1));
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    }
}

// With a split point, the first piece is that many wire bytes (AES escapes
// included), however long the line; the rest follows after the pause.
TEST(TestServerKnobs, SplitRepliesAtAGivenByte)
{
    ServerProcess server({"--split-replies-ms", "100", "--split-replies-at", "3"});
    for (const Mode mode : {Mode::Plain, Mode::Aes}) {
        LineClient client(server.port());
        ClientCodec codec(mode, 0);
        const auto start = Clock::now();
        ASSERT_TRUE(client.sendRaw(codec.encode("HI")));
        const auto pieces = piecesOfOneLine(client.fd(), start);
        ASSERT_EQ(pieces.size(), 2u);
        EXPECT_EQ(pieces[0].first.size(), 3u);
        EXPECT_GE(pieces[1].second - pieces[0].second, 70);
        const std::string wire = pieces[0].first + pieces[1].first;
        EXPECT_EQ(codec.decode(wire.substr(0, wire.size() - 1)).rfind("HELLO", 0), 0u);
    }
}

// The reported address is any bytes the test asks for, in the reply's mode.
TEST(TestServerKnobs, ReportedAddressReplacesThePeers)
{
    ServerProcess server({"--reported-ip-hex", "3432ff22"});
    Session session(server.port(), Mode::Aes);
    ASSERT_EQ(session.greeting().rfind("HELLO", 0), 0u);
    EXPECT_EQ(session.ask("GETIP"), std::string("YOURIP 42\xff\""));
}

TEST(TestServerKnobs, CommandLineRejectsUnknownFlagsAndValues)
{
    using Avemo::TestServer::parseCommandLine;
    const std::vector<std::vector<std::string>> bad = {
        {"--port", "70000"},     {"--port"},           {"--refuse", "rsa"}, {"--stall", "NOPE"},
        {"--rate-mbit", "fast"}, {"--drop-every", "-1"}, {"--bogus"},         {"--ping-delay-ms", "1,,2"},
        {"--ping-error-every", "-2"},
        {"--http-delay-ms", "-1"}, {"--http-status", "latency"}, {"--http-status", "ping=404"},
        {"--http-status", "upload=204"}, {"--http-status", "download=600"}, {"--http-status", "download=abc"},
        {"--echo-delay-ms", "-5"}, {"--split-replies-ms", "x"}, {"--split-replies-ms", "600001"},
        {"--split-replies-at", "0"}, {"--split-replies-at", "65537"},
        {"--reported-ip-hex", "4"}, {"--reported-ip-hex", "zz"}, {"--reported-ip-hex", ""},
        {"--echo-port", "-1"}, {"--echo-port", "65536"}, {"--echo-port", "some"},
        {"--close-on", "NOPE"}, {"--reset-on", "HELLO"},
        {"--ping-reply", "PONG\n{stamp}"}, {"--ping-reply", "OK\r"}, {"--ping-reply"},
    };
    for (const auto& args : bad) {
        const auto parsed = parseCommandLine(args);
        EXPECT_FALSE(parsed.config.has_value()) << args[0];
        EXPECT_EQ(parsed.exitStatus, 2) << args[0];
    }
    const auto good = parseCommandLine({"--host", "::1", "--port", "0", "--http-port", "any", "--ping-delay-ms",
                                        "5,10", "--stall", "PING,GETIP", "--refuse", "aes", "--refuse", "plain",
                                        "--ping-error-every", "7", "--echo-delay-ms", "20", "--split-replies-ms",
                                        "15", "--echo-port", "any", "--split-replies-at", "3"});
    ASSERT_TRUE(good.config.has_value());
    EXPECT_EQ(good.config->echoPort, -1);
    EXPECT_EQ(parseCommandLine({"--echo-port", "8091"}).config->echoPort, 8091);
    EXPECT_EQ(parseCommandLine({"--echo-port", "0"}).config->echoPort, 0);
    EXPECT_EQ(good.config->echoDelayMs, 20);
    EXPECT_EQ(good.config->splitRepliesMs, 15);
    EXPECT_EQ(good.config->splitRepliesAt, 3);
    EXPECT_EQ(good.config->httpPort, -1);
    EXPECT_EQ(good.config->pingDelaysMs, (std::vector<int64_t>{5, 10}));
    EXPECT_EQ(good.config->pingErrorEvery, 7);
    EXPECT_EQ(good.config->stalledCommands.size(), 2u);
    EXPECT_EQ(good.config->refusedModes.size(), 2u);
    EXPECT_FALSE(good.config->httpClose);

    const auto http = parseCommandLine({"--http-delay-ms", "20", "--http-status", "latency=404", "--http-status",
                                        "upload=500", "--http-status", "latency=503", "--http-close"});
    ASSERT_TRUE(http.config.has_value()) << http.message;
    EXPECT_EQ(http.config->httpDelayMs, 20);
    EXPECT_EQ(http.config->httpStatus, (std::map<std::string, int>{{"latency", 503}, {"upload", 500}}));
    EXPECT_TRUE(http.config->httpClose);
}

} // namespace
