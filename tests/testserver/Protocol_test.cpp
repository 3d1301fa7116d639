// The line protocol of the real server binary, spoken over plain sockets
// with the test's own encoder in every mode.
#include "common/ServerProcess.h"
#include "testserver/ProtocolClient.h"

#include "testserver/LineCipher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace TestServerSupport;

namespace {

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

struct ModeCase {
    const char* name;
    Mode mode;
    int rotationKey;
};

class TestServerEveryMode : public testing::TestWithParam<ModeCase> {
protected:
    static void SetUpTestSuite() { s_server = new ServerProcess(); }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    static ServerProcess* s_server;
};
ServerProcess* TestServerEveryMode::s_server = nullptr;

// Each command in each mode: replies are decoded with the test's own codec,
// so a wrong key, IV, escape or rotation on the server shows up here.
TEST_P(TestServerEveryMode, ServesEveryCommandInTheGreetedMode)
{
    const ModeCase mode = GetParam();
    const std::string clientId = "client-" + std::string(mode.name) + std::to_string(mode.rotationKey);
    Session session(s_server->port(), mode.mode, clientId, mode.rotationKey);
    const auto hello = words(session.greeting());
    ASSERT_EQ(hello.size(), 4u) << session.greeting();
    EXPECT_EQ(hello[2], "1.0.0");

    const auto capabilities = words(session.ask("CAPABILITIES").value_or(""));
    EXPECT_NE(std::find(capabilities.begin(), capabilities.end(), "UPLOAD_STATS"), capabilities.end());
    EXPECT_EQ(session.ask("GETIP"), "YOURIP 127.0.0.1");
    EXPECT_EQ(session.ask("PING 1234"), "PONG 1234");
    EXPECT_EQ(session.ask("TRACEROUTE 127.0.0.1").value_or("").rfind("TRACEROUTE 127.0.0.1", 0), 0u);
    EXPECT_EQ(session.ask("BOGUS").value_or("").rfind("ERROR", 0), 0u);

    // Two DOWNLOADs back to back are served in order, exactly, and the
    // connection is still in step afterwards.
    ASSERT_TRUE(session.send("DOWNLOAD 300000"));
    ASSERT_TRUE(session.send("DOWNLOAD 5"));
    EXPECT_EQ(session.client().readBytes(300005).size(), 300005u);
    EXPECT_EQ(session.ask("PING 1"), "PONG 1");

    // The announced size counts the encoded command line; the payload holds
    // LF and the escape byte, which must not end or shift the request.
    const std::string line = session.codec().encode("UPLOAD 70000 15000 16");
    ASSERT_LT(line.size(), 70000u);
    std::string payload(70000 - line.size(), '\n');
    for (size_t i = 0; i < payload.size(); i += 3) payload[i] = '\xEF';
    ASSERT_TRUE(session.client().sendRaw(line + payload));
    EXPECT_EQ(session.receive().value_or("").rfind("OK 70000", 0), 0u);
    EXPECT_EQ(session.ask("PING 2"), "PONG 2");
    session.client().closeNow();

    const auto record = s_server->findRecord("connection", "clientId", clientId);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("mode").as_string(), mode.name);
    EXPECT_EQ(record->at("rotationKey").as_int64(), mode.rotationKey);
    EXPECT_EQ(record->at("uploadBytes").as_int64(), 70000);
    EXPECT_EQ(record->at("downloadBytes").as_int64(), 300005);
    EXPECT_EQ(record->at("commands").as_object().at("PING").as_int64(), 3);
}

INSTANTIATE_TEST_SUITE_P(Modes, TestServerEveryMode,
                         testing::Values(ModeCase{"plain", Mode::Plain, 0}, ModeCase{"rotation", Mode::Rotation, 1},
                                         ModeCase{"rotation", Mode::Rotation, 18},
                                         ModeCase{"aes", Mode::Aes, 0}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                             return std::string(info.param.name) + std::to_string(info.param.rotationKey);
                         });

// Hostile input gets refusals, never a crash or a stuck connection: binary
// junk before a greeting, an overlong line, bad numbers, an UPLOAD too small
// for its own line, a client that vanishes mid-transfer.
TEST(TestServerProtocol, HostileInputIsRefusedAndTheServerStaysUp)
{
    ServerProcess server;
    {
        LineClient client(server.port());
        client.sendRaw(std::string("\x00\xff\x16junk\n", 8));
        EXPECT_EQ(client.readLine().value_or("").rfind("ERROR", 0), 0u);
        client.sendRaw("HI\n");
        EXPECT_EQ(client.readLine().value_or("").rfind("HELLO", 0), 0u);
        client.sendRaw(std::string(100000, 'A') + "\n");
        EXPECT_EQ(client.readLine(), "ERROR line too long");
        for (const char* bad : {"DOWNLOAD -5", "DOWNLOAD abc", "DOWNLOAD 0", "DOWNLOAD 99999999999999999999",
                                "UPLOAD 3", "UPLOAD x", "ME 5 6", "ME", "PLOSS", "UPLOAD_STATS 1 2"}) {
            client.sendRaw(std::string(bad) + "\n");
            EXPECT_EQ(client.readLine().value_or("").rfind("ERROR", 0), 0u) << bad;
        }
        client.sendRaw("PING\n");
        EXPECT_EQ(client.readLine(), "PONG");
    }
    {
        // A line that never ends is cut off without the buffer growing.
        LineClient client(server.port());
        client.sendRaw(std::string(3 * 1024 * 1024, 'B'));
        EXPECT_EQ(client.readLine(), "ERROR line too long");
    }
    for (int i = 0; i < 8; ++i) {
        LineClient client(server.port());
        client.sendRaw("HI\nDOWNLOAD 1000000000\n");
        client.readBytes(10000);
        // Closing with unread data resets the connection under the server.
    }
    for (int i = 0; i < 8; ++i) {
        LineClient client(server.port());
        client.sendRaw("HI\nUPLOAD 1000000000 1 1\n" + std::string(50000, 'x'));
    }
    LineClient survivor(server.port());
    survivor.sendRaw("HI\nPING 7\n");
    survivor.readLine();
    EXPECT_EQ(survivor.readLine(), "PONG 7");
    // Every abandoned connection was freed and logged.
    EXPECT_GE(server.records("connection", 18, 5000).size(), 18u);
    EXPECT_EQ(server.stop(), 0);
}

// The server's escaping matches the wire form byte for byte.
TEST(TestServerProtocol, EscapingOfControlBytesRoundTrips)
{
    const std::string raw("\x00\x0a\x0d\x16\xef\x41", 6);
    const std::string wire("\xef\x01\xef\x0b\xef\x0e\xef\x17\xef\xf0\x41\x0a", 12);
    EXPECT_EQ(Avemo::TestServer::escapeLine(raw), wire);
    EXPECT_EQ(Avemo::TestServer::unescapeLine(wire), raw);
    EXPECT_EQ(Avemo::TestServer::unescapeLine(std::string("\x41\xef", 2)), "A");
}

TEST(TestServerProtocol, SigtermEndsCleanlyWhileTransfersRun)
{
    ServerProcess server;
    LineClient client(server.port());
    client.sendRaw("HI\nDOWNLOAD 100000000000\n");
    client.readBytes(100000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

} // namespace
