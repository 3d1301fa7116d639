// The stage base against a small peer on loopback: greeting with and without
// an id, version parsing, the AES -> rotation -> plain fallback on one
// connection, refusals, commands, progress and close from another thread.
#include "suite/AESEncryptor.h"
#include "suite/Base64.h"
#include "suite/CommandEncryptor.h"
#include "suite/ConnectionResolver.h"
#include "suite/ResolverCache.h"
#include "suite/RoundRobinConnectionStrategy.h"
#include "suite/SocketFactory.h"
#include "suite/StartThread.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/ThroughputCalculator.h"
#include "suite/config/Suite.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stats/AggregateConnectionStats.h"
#include "suite/stats/ConnectionStats.h"
#include "suite/stages/Stage.h"

#include "suite/support/LogCapture.h"
#include "suite/stages/LoopbackPeer.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

using KestrunTest::LoopbackPeer;

// In the parenthesised version the tests read major 2, minor 10 and patch 3, and the last token
// becomes the build.
const std::string kHello = "HELLO 2.10 (2.10.3) 2021-05-01.1\n";

// Encodes text with the library's encoder. The expected protocol-error messages embed the
// offending reply in this encoding.
std::string base64(const std::string& text)
{
    std::vector<uint8_t> out;
    Avemo::base64Encode(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return std::string(out.begin(), out.end());
}

// Each callback takes the mutex, because the stage can report from its worker thread while the
// test thread reads the counts.
class RecordingListener : public Avemo::IProgressListener {
public:
    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading&) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++progress;
    }
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading&) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++completions;
    }
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        errors.push_back(error);
    }

    std::mutex m_mutex;
    int progress = 0;
    int completions = 0;
    std::vector<Avemo::Error> errors;
};

// A clock the test moves by hand.
class ManualClock : public Avemo::ISystemClock {
public:
    // The wall and monotonic clocks both return the same counter, so adding to micros moves every
    // clock the suite reads. The counter starts at 1000000 µs.
    int64_t wallClockMicros() override { return micros; }
    std::string formatLocalTime(bool) override { return std::string(); }
    int64_t monotonicMicros() override { return micros; }
    int64_t wallClockMillis() override { return micros / 1000; }
    std::string monotonicClockName() override { return "manual"; }
    // This is atomic because the stage's worker thread may read it while the test advances it.
    std::atomic<int64_t> micros{1000000};
};

class TestStage : public Avemo::Stage {
public:
    using Stage::Stage;
    // Reports type 3 to the base class.
    int type() override { return 3; }
    // Greets, then reads until the stage stops running or the peer goes.
    void run() override
    {
        // Marks greeted only when both connect and hello succeed. It then reads until stop clears
        // isRunning, a read fails, or the peer closes.
        if (!connect().isError() && !hello().isError()) {
            greeted = true;
            uint8_t buffer[256];
            while (isRunning()) {
                const Avemo::Outcome<int> read = socket()->read(buffer, sizeof buffer, false, false);
                if (!read.ok || read.value == 0)
                    break;
            }
        }
        // Posts on every path, greeting failure included, so a test waiting on done always learns
        // that the worker has left run.
        if (done)
            done->post();
    }
    // Adds straight to the base's per-interval byte counter, which onProgress reports and resets.
    void addBytes(int64_t n) { m_intervalBytes += n; }
    int64_t intervalBytes() const { return m_intervalBytes; }

    boost::shared_ptr<Avemo::ISemaphore> done;
    std::atomic<bool> greeted{false};
};

class StageTest : public ::testing::Test {
protected:
    // The defaults give a plain-text, download-type stage with no suite id and the default
    // progress rate.
    struct Options {
        std::string id;
        bool aes = false;
        bool rotation = false;
        int32_t stageType = Avemo::Config::StageType::Download;
        bool plain = false;
        uint8_t progressRate = 0; // 0: the default
        boost::shared_ptr<Avemo::EngineStats::ConnectionStats> connectionStats;
    };

    boost::shared_ptr<TestStage> makeStage(uint16_t port, const Options& options)
    {
        // A loopback entry at the peer's port with verifyAddresses set to 0.
        Avemo::ServerEntry server("", "127.0.0.1", port);
        server.verifyAddresses = 0;
        Avemo::Config::Suite config(server);
        config.setId(options.id);
        config.setCommandRotationEnabled(options.rotation);
        config.setProgressRate(options.progressRate);
        // The suite takes whatever m_sockets holds at this moment. Replacing m_sockets changes
        // only the sockets of stages built afterwards.
        suite = Avemo::Suite::create(config, m_sockets, m_clock, m_threads, nullptr);
        // Rotation comes from the config. AES is switched on afterwards and only when the options
        // ask for it.
        if (options.aes)
            suite->enableCommandEncryption(boost::make_shared<Avemo::AESEncryptor>());
        suite->setProgressListener(listener);

        Avemo::Config::Stage stageConfig;
        stageConfig.type = options.stageType;
        // A round-robin strategy over this single server.
        auto strategy = boost::make_shared<Avemo::RoundRobinConnectionStrategy>(
            std::vector<Avemo::ServerEntry>{server}, m_threads->createLock(), 1, 0);
        auto resolver = boost::make_shared<Avemo::ConnectionResolver>(
            boost::make_shared<Avemo::ResolverCache>(m_threads, m_sockets, suite->config().bindSetting()), suite->config(), stageConfig, m_sockets,
            strategy);
        // The calculator runs on the fixture's clock, so the manual clock also drives its timing
        // and samples.
        calculator = boost::make_shared<Avemo::ThroughputCalculator>(*m_threads, m_clock, nullptr, 1000000, 10, 5, 1,
                                                                     options.stageType, false, 0, 1);
        // An empty listener pointer is passed here. The events the tests count reach the fixture's
        // listener, which was set on the suite.
        return boost::make_shared<TestStage>(suite, stageConfig, calculator, resolver, Avemo::Stage::Timestamp(),
                                             options.plain, boost::weak_ptr<Avemo::IProgressListener>(),
                                             options.connectionStats);
    }

    // Connects and greets on the test's thread.
    Avemo::Error greet(TestStage& stage)
    {
        // A failed connect is returned as it is, and hello runs only on an open connection.
        const Avemo::Error connected = stage.connect();
        return connected.isError() ? connected : stage.hello();
    }

    boost::shared_ptr<Avemo::IThreadFactory> m_threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    // m_manualClock must be declared before m_clock, because members initialise in declaration
    // order and m_clock wraps it.
    boost::shared_ptr<ManualClock> m_manualClock = boost::make_shared<ManualClock>();
    boost::shared_ptr<Avemo::SuiteClock> m_clock =
        boost::make_shared<Avemo::SuiteClock>(Avemo::SuiteClock::Monotonic, m_manualClock);
    boost::shared_ptr<Avemo::ISocketFactory> m_sockets = boost::make_shared<Avemo::SocketFactory>();
    boost::shared_ptr<RecordingListener> listener = boost::make_shared<RecordingListener>();
    boost::shared_ptr<Avemo::Suite> suite;
    boost::shared_ptr<Avemo::ThroughputCalculator> calculator;
};

TEST_F(StageTest, GreetingWithAndWithoutIdParsesTheVersion)
{
    // Every id gets a fresh peer and stage. With an id, the greeting carries it after one space;
    // without one, it is "HI" alone.
    for (const std::string id : {"", "abc"}) {
        LoopbackPeer peer([](int, const std::string&) { return kHello; });
        Options options;
        options.id = id;
        auto stage = makeStage(peer.port(), options);
        EXPECT_FALSE(greet(*stage).isError());
        // Exactly one chunk reached the peer, so the plain greeting went out whole in a single
        // write.
        EXPECT_EQ(peer.received(), std::vector<std::string>{id.empty() ? "HI\n" : "HI abc\n"});
        EXPECT_EQ(stage->serverMajor(), 2u);
        EXPECT_EQ(stage->serverMinor(), 10u);
        EXPECT_EQ(stage->serverPatch(), 3u);
        EXPECT_EQ(stage->serverBuild(), "2021-05-01.1");
        EXPECT_TRUE(listener->errors.empty());
        stage->close();
    }
}

TEST_F(StageTest, MalformedGreetingIsAProtocolError)
{
    struct Case {
        std::string reply;
        std::string buildAfter;
    };
    // "unknown" shows the build was never set. When the tokens are there but a version part fails
    // as a number, the build keeps the whole reply. The last number overflows 32 bits, and the
    // negative part must fail too.
    const Case cases[] = {
        // Three tokens.
        {"HELLO 2.10 (2.10.3)\n", "unknown"},
        {"HELLO 2.10 (2.10) b\n", "unknown"},
        // A part that is not a number: the build holds the whole reply.
        {"HELLO 2.10 (2.x.3) b\n", "HELLO 2.10 (2.x.3) b\n"},
        {"HELLO 2.10 (2.-1.3) b\n", "HELLO 2.10 (2.-1.3) b\n"},
        {"HELLO 2.10 (2.99999999999.3) b\n", "HELLO 2.10 (2.99999999999.3) b\n"},
        // A refusal on a plain connection has nothing to fall back to.
        {"ERROR\n", "unknown"},
        // A full buffer with no terminator of any kind: read by its length.
        {std::string(Avemo::Stage::kGreetingReplySize, 'A'), "unknown"},
    };
    // A fresh listener per case, so each case must add exactly one error of its own.
    for (const Case& c : cases) {
        listener = boost::make_shared<RecordingListener>();
        LoopbackPeer peer([&](int, const std::string&) { return c.reply; });
        auto stage = makeStage(peer.port(), Options());
        const Avemo::Error error = greet(*stage);
        // In plain mode the decoded result is the input itself, and the key part stays empty.
        const std::string expected = "Protocol error: Did not receive HELLO; input:" + base64(c.reply) +
                                     " result:" + base64(c.reply) + " key:";
        EXPECT_EQ(error.code(), 3) << c.reply.substr(0, 40);
        EXPECT_EQ(error.message(), expected) << c.reply.substr(0, 40);
        EXPECT_EQ(stage->serverBuild(), c.buildAfter) << c.reply.substr(0, 40);
        ASSERT_EQ(listener->errors.size(), 1u);
        EXPECT_EQ(listener->errors[0].message(), expected);
        stage->close();
    }
}

TEST_F(StageTest, RefusedCiphersFallBackOnTheSameConnection)
{
    // The peer speaks plain text only and refuses anything else.
    LoopbackPeer peer([](int, const std::string& chunk) {
        return chunk.compare(0, 2, "HI") == 0 ? kHello : std::string("ERROR\n");
    });
    Options options;
    options.aes = true;
    options.rotation = true;
    auto stage = makeStage(peer.port(), options);
    // The key must be non-zero, or the rotated greeting would equal the plain one and the two
    // attempts could not be told apart.
    const uint8_t key = stage->commandEncryptor()->rotationKey();
    ASSERT_NE(key, 0);

    EXPECT_FALSE(greet(*stage).isError());
    const std::vector<std::string> greetings = peer.received();
    ASSERT_EQ(greetings.size(), 3u);
    EXPECT_GE(greetings[0].size(), 16u + 2u + 1u); // IV, "HI", line feed
    EXPECT_EQ(greetings[0].back(), '\n');
    // Each capital letter moves forward by the key within A-Z, wrapping around, and the line feed
    // stays as it is. With key 3, "HI" becomes "KL".
    std::string rotated = "HI\n";
    rotated[0] = char('A' + ('H' - 'A' + key) % 26);
    rotated[1] = char('A' + ('I' - 'A' + key) % 26);
    EXPECT_EQ(greetings[1], rotated);
    EXPECT_EQ(greetings[2], "HI\n");
    EXPECT_EQ(stage->serverPatch(), 3u);

    // The suite's later connections start in plain text.
    auto next = suite->createCommandEncryptor();
    EXPECT_FALSE(next->isAes());
    EXPECT_EQ(next->rotationKey(), 0);
    stage->close();
}

// A peer that decodes with an encryptor of its own per connection, as the
// test server does, and answers in the mode it detected.
struct EncryptingPeer {
    boost::shared_ptr<Avemo::IThreadFactory> threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    std::mutex mutex;
    // One encryptor per connection index, so each connection is decoded from its own first line.
    std::vector<boost::shared_ptr<Avemo::CommandEncryptor>> encryptors;
    std::vector<std::string> decoded;

    std::string answer(int connection, const std::string& chunk)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // A connection index seen for the first time appends its encryptor. Indices arrive 0, 1
        // and so on, so the new one lands at that index, seeded 99 plus the index.
        if (size_t(connection) >= encryptors.size())
            encryptors.push_back(boost::make_shared<Avemo::CommandEncryptor>(
                boost::make_shared<Avemo::AESEncryptor>(), threads, 99u + unsigned(connection)));
        auto& encryptor = encryptors[size_t(connection)];
        // The trailing line feed is dropped so that decoded holds bare commands for the
        // comparisons.
        std::string command = encryptor->decryptCommand(chunk, true);
        if (!command.empty() && command.back() == '\n')
            command.pop_back();
        decoded.push_back(command);
        std::string reply = "ERROR\n";
        if (command.compare(0, 2, "HI") == 0)
            reply = kHello;
        else if (command == "CAPABILITIES")
            reply = "UPLOAD_STATS  SOMETHING\n";
        // The reply is encoded by the same encryptor in the mode it detected, so the stage gets
        // the mode it sent.
        const std::vector<uint8_t> encoded = encryptor->encryptCommand(reply, true);
        return std::string(encoded.begin(), encoded.end());
    }
};

TEST_F(StageTest, EncryptedModesTalkToAPeerThatDetectsThem)
{
    struct Case {
        bool aes;
        bool rotation;
        std::string id;
    };
    // The rotated greeting without an id is two letters and a line feed.
    for (const Case& c : {Case{true, false, "abc"}, Case{false, true, ""}, Case{false, true, "abc"}}) {
        EncryptingPeer codec;
        LoopbackPeer peer([&](int connection, const std::string& chunk) { return codec.answer(connection, chunk); });
        Options options;
        options.aes = c.aes;
        options.rotation = c.rotation;
        options.id = c.id;
        auto stage = makeStage(peer.port(), options);
        ASSERT_FALSE(greet(*stage).isError()) << "aes " << c.aes << " id " << c.id;
        EXPECT_EQ(stage->serverMinor(), 10u);
        EXPECT_EQ(stage->serverBuild(), "2021-05-01.1");
        EXPECT_EQ(stage->readCapabilities(), (std::set<std::string>{"UPLOAD_STATS", "SOMETHING"}));
        // The peer decoded the plain commands, and only two chunks arrived, so no greeting had to
        // fall back.
        EXPECT_EQ(codec.decoded, (std::vector<std::string>{c.id.empty() ? "HI" : "HI " + c.id, "CAPABILITIES"}));
        EXPECT_EQ(peer.received().size(), 2u);
        stage->close();
    }
}

TEST_F(StageTest, AReconnectingStageStartsWithAFreshEncryptor)
{
    // The peer's side of each connection keys itself from that connection's
    // first line; a reused encryptor would still use the first connection's key.
    EncryptingPeer codec;
    LoopbackPeer peer([&](int connection, const std::string& chunk) { return codec.answer(connection, chunk); });
    Options options;
    options.aes = true;
    auto stage = makeStage(peer.port(), options);
    // Each greet reconnects. The peer's second connection gets a new encryptor keyed from that
    // connection's first line.
    ASSERT_FALSE(greet(*stage).isError());
    const auto first = stage->commandEncryptor();
    m_manualClock->micros += 1000; // another seed, so other IVs
    ASSERT_FALSE(greet(*stage).isError());
    // Both connections speak AES, but under different objects and different command keys.
    EXPECT_NE(stage->commandEncryptor(), first);
    EXPECT_TRUE(stage->commandEncryptor()->isAes());
    EXPECT_EQ(codec.decoded, (std::vector<std::string>{"HI", "HI"}));
    EXPECT_NE(stage->commandEncryptor()->commandKey(), first->commandKey());
    stage->close();
}

// A server or path may split any reply: the greeting and the reply after
// it, each cut in two at every byte position and sent a pause apart, must
// come out whole and in order, in plain text and under AES.
TEST_F(StageTest, RepliesSplitAtEveryPositionAreReadWhole)
{
    // Both modes run the same cut loop.
    for (const bool aes : {false, true}) {
        // Starts at 2 and is raised by the peer to the longest reply it has sent. The loop thus
        // runs over every cut of the longest reply. In plain mode the greeting is longest at 33
        // bytes, so cuts run from 1 to 32.
        std::atomic<size_t> longest{2};
        for (size_t cut = 1; cut < longest.load(); ++cut) {
            SCOPED_TRACE(std::string(aes ? "aes" : "plain") + " cut " + std::to_string(cut));
            listener = boost::make_shared<RecordingListener>();
            EncryptingPeer codec;
            LoopbackPeer peer(
                [&](int connection, const std::string& chunk) {
                    // The AES peer answers the same two replies, encrypted.
                    const std::string reply = aes ? codec.answer(connection, chunk)
                                              : chunk.compare(0, 2, "HI") == 0 ? kHello
                                                                               : "UPLOAD_STATS  SOMETHING\n";
                    longest = std::max(longest.load(), reply.size());
                    // The cut is clamped to size minus one, so the second piece is never empty. A
                    // cut past the end of the shorter capabilities reply just splits off its last
                    // byte.
                    const size_t at = std::min(cut, reply.size() - 1);
                    return std::vector<std::string>{reply.substr(0, at), reply.substr(at)};
                },
                5);
            Options options;
            options.aes = aes;
            auto stage = makeStage(peer.port(), options);
            ASSERT_FALSE(greet(*stage).isError());
            EXPECT_EQ(stage->serverPatch(), 3u);
            EXPECT_EQ(stage->serverBuild(), "2021-05-01.1");
            EXPECT_EQ(stage->readCapabilities(), (std::set<std::string>{"UPLOAD_STATS", "SOMETHING"}));
            EXPECT_TRUE(listener->errors.empty());
            stage->close();
        }
    }
}

// Two replies in one segment are two replies: the second is not lost with
// the first read, and the next read does not wait for it. A line that came
// before a request was sent answers no request, though: the request drops
// it and gets its own reply.
TEST_F(StageTest, TwoRepliesInOneSegmentAreReadOneByOne)
{
    // The greeting arrives with an unrequested line in the same segment. A later CAPABILITIES
    // request gets its own reply, and anything else gets nothing.
    LoopbackPeer peer([](int, const std::string& chunk) {
        if (chunk.compare(0, 2, "HI") == 0)
            return kHello + "CAPABILITIES EARLY\n";
        return chunk.compare(0, 12, "CAPABILITIES") == 0 ? std::string("CAPABILITIES UPLOAD_STATS\n") : std::string();
    });
    for (const bool request : {false, true}) {
        SCOPED_TRACE(request ? "a request after the greeting" : "the next read");
        auto stage = makeStage(peer.port(), Options());
        ASSERT_FALSE(greet(*stage).isError());
        EXPECT_EQ(stage->serverBuild(), "2021-05-01.1");
        const auto start = std::chrono::steady_clock::now();
        if (request) {
            // The early line is dropped and the reply to this request comes back. Every
            // space-separated token is returned, the leading CAPABILITIES word included.
            EXPECT_EQ(stage->readCapabilities(), (std::set<std::string>{"CAPABILITIES", "UPLOAD_STATS"}));
        } else {
            // Without a request, the next read returns the buffered early line, not a socket read.
            std::vector<uint8_t> reply(1024);
            const Avemo::Outcome<int> got = stage->readReply(reply);
            ASSERT_TRUE(got.ok);
            EXPECT_EQ(std::string(reply.begin(), reply.begin() + got.value), "CAPABILITIES EARLY\n");
        }
        // A read that waited on the silent socket, or on a reply that never comes, would break
        // this bound.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        stage->close();
    }
}

TEST_F(StageTest, RefusalsAreRecognisedInEveryMode)
{
    LoopbackPeer peer([](int, const std::string&) { return kHello; });
    Options options;
    options.aes = true;
    auto stage = makeStage(peer.port(), options);
    const std::string plain = "ERROR Unknown command\n";
    const auto* bytes = reinterpret_cast<const uint8_t*>(plain.data());
    // With true the bytes are taken as plain text. Four bytes are too short to hold the refusal,
    // and a negative length is never a refusal.
    EXPECT_TRUE(stage->isErrorReply(bytes, int64_t(plain.size()), true));
    EXPECT_FALSE(stage->isErrorReply(bytes, 4, true));
    EXPECT_FALSE(stage->isErrorReply(bytes, -1, true));
    EXPECT_TRUE(stage->replyStartsWith(bytes, int64_t(plain.size()), "ERROR Unknown", true));

    // An encrypted refusal is recognised once decoded.
    auto server = boost::make_shared<Avemo::CommandEncryptor>(boost::make_shared<Avemo::AESEncryptor>(), m_threads, 7);
    // AES on, with rotation key 0.
    server->setMode(true, 0);
    const std::vector<uint8_t> encrypted = server->encryptCommand(plain, true);
    // Read as plain text, the AES bytes are no refusal. With false the stage decodes them first
    // and then recognises the refusal.
    EXPECT_FALSE(stage->isErrorReply(encrypted.data(), int64_t(encrypted.size()), true));
    EXPECT_TRUE(stage->isErrorReply(encrypted.data(), int64_t(encrypted.size()), false));
}

// Sockets whose writes stop halfway: the command is then not sent whole.
class HalfWriteSocketFactory : public Avemo::SocketFactory {
public:
    // Wraps each socket the base factory makes in a HalfWriteSocket.
    boost::shared_ptr<Avemo::ISocket> createSocket(const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses,
                                                   uint16_t port, uint8_t timeout, int sendBuffer,
                                                   int receiveBuffer) override;
};

class HalfWriteSocket : public Avemo::ISocket {
public:
    // Forwards every call to the wrapped socket unchanged, except write.
    explicit HalfWriteSocket(boost::shared_ptr<Avemo::ISocket> inner) : m_inner(std::move(inner)) {}
    std::string peerAddressText() override { return m_inner->peerAddressText(); }
    uint16_t port() override { return m_inner->port(); }
    bool isOpen() override { return m_inner->isOpen(); }
    bool isConnected() override { return m_inner->isConnected(); }
    Avemo::Outcome<int> open() override { return m_inner->open(); }
    Avemo::Outcome<int> read(void* buffer, size_t length, bool eagainIsZero, bool useFlags) override
    {
        return m_inner->read(buffer, length, eagainIsZero, useFlags);
    }
    Avemo::Outcome<int> write(const void* buffer, size_t length, bool eagainIsZero, bool useFlags) override
    {
        // Passes only half the length, rounded down. The 7-byte "PING 1\n" gets 3 bytes out, and a
        // 1-byte write gets none.
        return m_inner->write(buffer, length / 2, eagainIsZero, useFlags);
    }
    void close() override { m_inner->close(); }
    int descriptor() override { return m_inner->descriptor(); }

private:
    boost::shared_ptr<Avemo::ISocket> m_inner;
};

boost::shared_ptr<Avemo::ISocket> HalfWriteSocketFactory::createSocket(
    const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses, uint16_t port, uint8_t timeout, int sendBuffer,
    int receiveBuffer)
{
    return boost::make_shared<HalfWriteSocket>(
        SocketFactory::createSocket(addresses, port, timeout, sendBuffer, receiveBuffer));
}

TEST_F(StageTest, CommandsNeedAWholeWriteOnAnOpenSocket)
{
    LoopbackPeer peer([](int, const std::string&) { return std::string(); });
    auto unconnected = makeStage(peer.port(), Options());
    // The stage has never connected, so the send fails at once with code 20.
    const Avemo::Outcome<int> noSocket = unconnected->sendCommand("PING 1\n");
    EXPECT_FALSE(noSocket.ok);
    EXPECT_EQ(noSocket.error.code(), 20);
    EXPECT_EQ(noSocket.error.message(), "Socket not open");

    // Only stages built from here on get half-writing sockets.
    m_sockets = boost::make_shared<HalfWriteSocketFactory>();
    auto stage = makeStage(peer.port(), Options());
    ASSERT_FALSE(stage->connect().isError());
    const Avemo::Outcome<int> partial = stage->sendCommand("PING 1\n");
    EXPECT_FALSE(partial.ok);
    // A short write counts as a failure with value 0, even though some bytes went out.
    EXPECT_EQ(partial.value, 0);
    EXPECT_EQ(partial.error.code(), 22);
    EXPECT_EQ(partial.error.message(), "Failed to completely send command");

    // The greeting reports the failed send under the stage's own code.
    const Avemo::Error greeting = stage->hello();
    EXPECT_EQ(greeting.code(), 3);
    EXPECT_EQ(greeting.message(), "Cannot write to socket: ");
    stage->close();
}

TEST_F(StageTest, ProgressIsReportedOncePerInterval)
{
    LoopbackPeer peer([](int, const std::string&) { return kHello; });
    auto stage = makeStage(peer.port(), Options());
    const int64_t interval = suite->config().progressIntervalMicros();

    // Forced, but no bytes and no elapsed time, so nothing is reported.
    stage->onProgress(true); // nothing moved: nothing to report
    EXPECT_EQ(listener->progress, 0);

    stage->addBytes(1000);
    // One full interval has passed, so an unforced call reports and empties the counter.
    m_manualClock->micros += interval;
    stage->onProgress(false);
    EXPECT_EQ(listener->progress, 1);
    EXPECT_EQ(stage->intervalBytes(), 0);

    stage->addBytes(500);
    m_manualClock->micros += interval / 2;
    // Half an interval: nothing is reported and the 500 bytes stay counted. The forced call that
    // follows reports them.
    stage->onProgress(false); // within the interval: the bytes wait
    EXPECT_EQ(listener->progress, 1);
    EXPECT_EQ(stage->intervalBytes(), 500);
    stage->onProgress(true); // forced
    EXPECT_EQ(listener->progress, 2);
    EXPECT_EQ(stage->intervalBytes(), 0);

    // After close, even a forced call with new bytes and a full interval reports nothing.
    stage->close();
    stage->addBytes(100);
    m_manualClock->micros += interval;
    stage->onProgress(true);
    EXPECT_EQ(listener->progress, 2);
}

TEST_F(StageTest, ConnectionsReportAtTheEngineCadenceWhateverTheProgressRate)
{
    // A slow progress rate is for the eyes; the calculator still gets each
    // connection's bytes every 1/60 s, or its samples would hold seconds of them.
    LoopbackPeer peer([](int, const std::string&) { return kHello; });
    // At 60, 2 and 1 reports per second alike, bytes plus 1/60 s, 16666 µs in integer math, are
    // enough for an unforced report.
    for (uint8_t rate : {60, 2, 1}) {
        SCOPED_TRACE(int(rate));
        Options options;
        options.progressRate = rate;
        auto stage = makeStage(peer.port(), options);
        stage->addBytes(1000);
        m_manualClock->micros += 1000000 / 60;
        // A forced report first sets the starting point, so the next call sees exactly one engine
        // tick.
        stage->onProgress(true);
        const int before = listener->progress;
        stage->addBytes(1000);
        m_manualClock->micros += 1000000 / 60;
        stage->onProgress(false);
        EXPECT_EQ(listener->progress, before + 1);
        EXPECT_EQ(stage->intervalBytes(), 0);
        stage->close();
    }
}

TEST_F(StageTest, ConnectionStatisticsFollowTheConnection)
{
    LoopbackPeer peer([](int, const std::string&) { return kHello; });
    auto aggregate = boost::make_shared<Avemo::EngineStats::AggregateConnectionStats>(m_threads);
    Options options;
    // The stage records its connection into this per-connection entry of the aggregate.
    options.connectionStats = aggregate->newConnection();
    // The primer counts what its worker read, which the test says here (a
    // download or upload counts what its kernel moved).
    options.stageType = Avemo::Config::StageType::Primer;
    auto stage = makeStage(peer.port(), options);
    const int64_t interval = suite->config().progressIntervalMicros();

    ASSERT_FALSE(greet(*stage).isError());
    // The open time is the manual clock's value when the connection was made.
    EXPECT_EQ(options.connectionStats->openedAt(), m_manualClock->micros.load());
    // The record names the server this connection went to, not a default.
    EXPECT_EQ(options.connectionStats->server().host, "127.0.0.1");
    EXPECT_EQ(options.connectionStats->server().port, peer.port());

    // The calculator's first call only starts its clock; samples follow.
    for (int i = 0; i < 2; ++i) {
        stage->addBytes(4000);
        m_manualClock->micros += interval;
        stage->onProgress(true);
    }
    const auto samples = options.connectionStats->samples();
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].bytes, 4000);

    // The clock moves first, so the close time is shown to come from close and not from the open.
    m_manualClock->micros += 5;
    stage->close();
    EXPECT_EQ(options.connectionStats->closedAt(), m_manualClock->micros.load());
}

TEST_F(StageTest, LatencyStageErrorsOnlyLogUnlessFinal)
{
    LoopbackPeer peer([](int, const std::string&) { return kHello; });
    Options options;
    options.stageType = Avemo::Config::StageType::Latency;
    auto stage = makeStage(peer.port(), options);
    KestrunTest::LogCapture log;
    // On a latency stage this report goes to the log only, at warning level, and the listener sees
    // nothing.
    stage->reportError(12, "Connection timed out");
    EXPECT_TRUE(listener->errors.empty());
    // A warning: the final failure carries it to the user at error level.
    EXPECT_EQ(log->count(Avemo::LogWarning, "Warning: [0] Connection timed out"), 1u);
    for (const auto& line : log->lines())
        EXPECT_NE(line.level, Avemo::LogError) << line.message;
    // This second report reaches the listener with its message unchanged.
    stage->reportError(0, "Latency test failed");
    ASSERT_EQ(listener->errors.size(), 1u);
    EXPECT_EQ(listener->errors[0].message(), "Latency test failed");
}

TEST_F(StageTest, CloseFromAnotherThreadEndsTheStageQuietly)
{
    // The peer greets and then stays silent, so the worker blocks in a read.
    LoopbackPeer peer([](int, const std::string& chunk) {
        return chunk.compare(0, 2, "HI") == 0 ? kHello : std::string();
    });
    auto stage = makeStage(peer.port(), Options());
    stage->done = m_threads->createSemaphore(0);
    // The stage runs on a real thread. The test waits up to 1000 times 5 ms for the greeting
    // before it stops the stage.
    ASSERT_TRUE(Avemo::startThread(*m_threads, stage));
    for (int i = 0; i < 1000 && !stage->greeted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(stage->greeted);

    // stop only clears the running flag. close is what ends the blocked read, so the worker leaves
    // its loop and posts done.
    stage->stop();
    EXPECT_FALSE(stage->isRunning());
    stage->close();
    ASSERT_EQ(stage->done->timedWait(5 * 1000 * 1000), 0) << "the worker did not leave its read";

    // A closed stage reports nothing more.
    stage->finish();
    stage->reportError(3, "late");
    EXPECT_EQ(listener->completions, 0);
    EXPECT_TRUE(listener->errors.empty());
}

TEST_F(StageTest, FinishReportsTheCalculatorsReading)
{
    LoopbackPeer peer([](int, const std::string&) { return kHello; });
    auto stage = makeStage(peer.port(), Options());
    // finish reports one completion even on a stage that never connected.
    stage->finish();
    EXPECT_EQ(listener->completions, 1);
}

} // namespace
