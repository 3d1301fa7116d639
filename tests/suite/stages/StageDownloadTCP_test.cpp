#include "suite/stages/StageDownloadTCP.h"
#include "suite/AESEncryptor.h"
#include "suite/CommandEncryptor.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stages/StagePrimerTCP.h"
#include "suite/stages/TransferHarness.h"
#include "suite/support/Loopback.h"
#include "common/ServerProcess.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

using TestServerSupport::ServerProcess;
using TransferTest::Harness;
using TransferTest::StageThread;

// Lets a test see what a download connection kept to itself.
template <typename Base>
class Observed : public Base {
public:
    using Base::Base;
    boost::shared_ptr<Avemo::ISocket> socketForTest() { return this->socket(); }
    int64_t uncountedBytes() const { return this->m_intervalBytes; }
    // What the kernel counted as arrived and no report has taken yet (the
    // stage's own reports read it when no monitor runs, as here).
    int64_t untakenBytes() { return this->m_meter.take(this->now(), true).bytes; }
};

using ObservedDownload = Observed<Avemo::StageDownloadTCP>;
using ObservedPrimer = Observed<Avemo::StagePrimerTCP>;

template <typename T>
boost::shared_ptr<T> makeStage(Harness& harness, const Avemo::Config::Stage& config,
                               const boost::shared_ptr<TransferTest::CountingCalculator>& calculator)
{
    return boost::make_shared<T>(harness.suite(), config, calculator, nullptr, harness.resolver(config),
                                 harness.listener());
}

enum class LineMode { Plain, Rotation, Aes };

const char* modeName(LineMode mode)
{
    return mode == LineMode::Plain ? "plain" : mode == LineMode::Rotation ? "rotation" : "AES";
}

// A harness whose suite gives every connection the mode.
std::unique_ptr<Harness> harnessIn(LineMode mode, int port)
{
    Avemo::Config::Suite base;
    base.setCommandRotationEnabled(mode == LineMode::Rotation);
    auto harness = std::make_unique<Harness>(port, base);
    if (mode == LineMode::Aes)
        harness->useAes();
    return harness;
}

// The record of the one connection that downloaded (it comes when the
// connection ends), or an empty object.
boost::json::object downloadRecord(ServerProcess& server)
{
    for (int attempt = 0; attempt < 30; ++attempt) {
        for (const auto& candidate : server.records("connection", 1, 100))
            if (candidate.at("commands").as_object().contains("DOWNLOAD"))
                return candidate;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Every byte the server sent is counted once it has arrived, read or not:
// nothing is counted twice, nothing is dropped (bytes count when they arrive
// in the kernel, so those counted at the last report may still be unread,
// and those that arrived after it are still to be taken). Trunc is on, as
// by default, so most reads never copy the payload. Each request's reads end
// at its reply's end, so the server is always one whole request ahead, with
// requests smaller than a read too: reads that ran on into the next reply
// would put the client behind by what they overran, until the server had
// nothing in reserve and stood idle for a round trip before each reply.
TEST(StageDownloadTCP, CountsExactlyTheBytesTheServerSent)
{
    struct Case {
        int64_t requestSize;
        uint16_t seconds;
    };
    for (const Case c : {Case{3000000, 1}, Case{20000, 2}}) {
        SCOPED_TRACE(c.requestSize);
        ServerProcess server;
        ASSERT_TRUE(server.running());
        Harness harness(server.port());
        Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, c.seconds);
        config.packetSizeBytes = uint32_t(c.requestSize);
        ASSERT_TRUE(config.transferFlags & Avemo::TransferFlags::Trunc);
        auto calculator = harness.calculator(config);
        auto stage = makeStage<ObservedDownload>(harness, config, calculator);
        {
            StageThread thread(stage);
            ASSERT_TRUE(thread.join(6000));
        }
        ASSERT_EQ(harness.listener()->completions().size(), 1u);
        EXPECT_TRUE(harness.listener()->errors().empty());

        const boost::shared_ptr<Avemo::ISocket> socket = stage->socketForTest();
        ASSERT_TRUE(socket);
        // Whatever is still on its way arrives: the kernel counts it, read or not.
        const int64_t unread = TransferTest::drain(socket->descriptor());
        const int64_t counted = calculator->given() + stage->untakenBytes();
        socket->close();

        const boost::json::object record = downloadRecord(server);
        ASSERT_FALSE(record.empty());
        const int64_t sent = record.at("downloadBytes").to_number<int64_t>();
        EXPECT_EQ(counted, sent);
        EXPECT_GT(counted, c.requestSize);
        // Every byte asked for was sent.
        const int64_t commands = record.at("commands").as_object().at("DOWNLOAD").to_number<int64_t>();
        EXPECT_GE(commands, 2);
        EXPECT_EQ(sent, commands * c.requestSize);
        // Two requests in flight: when the stage stopped, the rest of the
        // reply being read and the whole next one were still to come.
        EXPECT_GE(unread, c.requestSize);
        EXPECT_LE(unread, 2 * c.requestSize);
    }
}

TEST(StageDownloadTCP, MeasuresThePacedRateWithinThreePercent)
{
    // The reference is the test server's pace, and that pace itself slips
    // when the machine is starved of CPU: it falls behind, then catches up
    // in a burst. So a measurement gets three tries; a client that measures
    // wrongly misses on every one of them.
    std::string misses;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ServerProcess server({"--rate-mbit", "200"});
        ASSERT_TRUE(server.running());
        Harness harness(server.port());
        const Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, 3);
        auto calculator = harness.calculator(config);
        auto stage = makeStage<Avemo::StageDownloadTCP>(harness, config, calculator);
        StageThread thread(stage);
        ASSERT_TRUE(thread.join(8000));
        const auto completions = harness.listener()->completions();
        ASSERT_EQ(completions.size(), 1u);
        const double megabits = double(completions[0].bandwidth) * 8 / 1e6;
        const double average = double(completions[0].averageSpeed) * 8 / 1e6;
        if (std::abs(megabits - 200.0) <= 6.0 && std::abs(average - 200.0) <= 6.0)
            return;
        misses += " " + std::to_string(megabits) + "/" + std::to_string(average);
    }
    ADD_FAILURE() << "speed/average in Mbit/s against a pace of 200:" << misses;
}

TEST(StageDownloadTCP, ReadSizeGrowsToTheLimitOnAFastLink)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, 1);
    config.blockSize = 20000;
    auto stage = makeStage<ObservedDownload>(harness, config, harness.calculator(config));
    StageThread thread(stage);
    ASSERT_TRUE(thread.join(5000));
    // At the limit, or one shrink below it: the step that ends with a
    // progress report can take longer than a report interval.
    EXPECT_GE(stage->readSize(), uint32_t(20000 / 1.2));
    EXPECT_LE(stage->readSize(), 20000u);
}

TEST(StageDownloadTCP, ThePrimerReadsLittleWithPauses)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Primer, 1);
    config.blockSize = 50000;
    auto calculator = harness.calculator(config);
    auto stage = makeStage<ObservedPrimer>(harness, config, calculator);
    StageThread thread(stage);
    ASSERT_TRUE(thread.join(5000));
    EXPECT_EQ(stage->readSize(), 500u);
    // One read of 500 bytes per 100 ms pause, for about a second.
    const int64_t counted = calculator->given() + stage->uncountedBytes();
    EXPECT_GT(counted, 0);
    EXPECT_LE(counted, 12 * 500);
    EXPECT_EQ(harness.listener()->completions().size(), 1u);
}

TEST(StageDownloadTCP, ARefusalEndsTheConnection)
{
    ServerProcess server({"--error-reply", "DOWNLOAD"});
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    const Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, 5);
    auto stage = makeStage<Avemo::StageDownloadTCP>(harness, config, harness.calculator(config));
    StageThread thread(stage);
    ASSERT_TRUE(thread.join(3000));
    const auto errors = harness.listener()->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code(), 3);
    EXPECT_EQ(errors[0].message(), "Protocol error");
    EXPECT_TRUE(harness.listener()->completions().empty());
}

// A peer that greets in the mode of the client's greeting (plain, rotated
// or AES, read by an encryptor of its own as a server's would be) and
// answers each DOWNLOAD with the pieces a script gives, 50 ms apart, and
// pauses as long after each answer, so that the client's reads follow its
// sends. After `requests` answers it ends its side of the connection.
class ScriptedServer {
public:
    // The pieces of one answer of `size` bytes; `index` counts answers from 0.
    using Script = std::function<std::vector<std::string>(Avemo::CommandEncryptor& peer, int index, size_t size)>;

    ScriptedServer(int requests, Script script)
        : m_requests(requests), m_script(std::move(script)), m_thread([this] { serve(); })
    {
    }
    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
    }
    uint16_t port() const { return m_listener.port(); }
    int64_t sent() const { return m_sent.load(); }

private:
    // Connections that close without a greeting (address probes) are
    // let go; the first one that greets is served.
    void serve()
    {
        while (!m_stop) {
            KestrunTest::ScopedFd peer = m_listener.accept(1000);
            if (peer && serveOne(peer))
                return;
        }
    }
    bool serveOne(const KestrunTest::ScopedFd& peer)
    {
        timeval timeout{0, 100000};
        ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        Avemo::CommandEncryptor encoding(boost::make_shared<Avemo::AESEncryptor>(),
                                         boost::make_shared<Avemo::Posix::ThreadFactory>(), 11);
        std::string pending;
        int served = 0;
        bool greeted = false;
        while (!m_stop) {
            char buffer[512];
            const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
            if (n == 0)
                return served > 0 || greeted;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return served > 0 || greeted;
            if (n > 0)
                pending.append(buffer, size_t(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = encoding.decryptCommand(pending.substr(0, end), true);
                pending.erase(0, end + 1);
                if (line.rfind("HI", 0) == 0) {
                    greeted = true;
                    const std::vector<uint8_t> hello = encoding.encryptCommand("HELLO scripted 1.0.0 test\n", true);
                    send(peer.get(), std::string(hello.begin(), hello.end()), false);
                } else if (line.rfind("DOWNLOAD ", 0) == 0) {
                    if (served == m_requests) {
                        ::shutdown(peer.get(), SHUT_WR);
                        continue;
                    }
                    const size_t size = std::stoul(line.substr(9));
                    for (const std::string& piece : m_script(encoding, served, size)) {
                        send(peer.get(), piece, true);
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                    ++served;
                }
            }
        }
        return true;
    }
    void send(int fd, const std::string& bytes, bool payload)
    {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0 && payload)
            m_sent += int64_t(bytes.size());
    }

    KestrunTest::LoopbackListener m_listener;
    int m_requests;
    Script m_script;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_sent{0};
    std::thread m_thread;
};

// "ERROR" only refuses when it starts the first read after a command; in
// the middle of a reply it is payload and counted. When the server then
// closes the connection, reading 0 bytes is a connection failure, not a
// reason to keep reading at full speed until the stage ends.
TEST(StageDownloadTCP, ErrorInsideThePayloadIsCountedAndAClosedConnectionFails)
{
    ScriptedServer server(4, [](Avemo::CommandEncryptor&, int, size_t size) {
        std::string rest = "ERROR not really";
        rest.resize(size - size / 2, '\x01');
        return std::vector<std::string>{std::string(size / 2, '\x01'), rest};
    });
    Harness harness(server.port());
    harness.suite()->disableCommandEncryption(); // the scripted peer speaks plain lines
    Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, 10);
    config.packetSizeBytes = 4000;
    config.transferFlags = 0; // copy the payload, so that "ERROR" lands in the buffer
    auto calculator = harness.calculator(config);
    auto stage = makeStage<ObservedDownload>(harness, config, calculator);
    StageThread thread(stage);
    ASSERT_TRUE(thread.join(3000)) << "still reading a closed connection";
    const auto errors = harness.listener()->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code(), 3);
    EXPECT_EQ(errors[0].message(), "Cannot read: ");
    EXPECT_EQ(calculator->given() + stage->untakenBytes(), server.sent());
    EXPECT_EQ(server.sent(), 4 * 4000);
}

// A refusal is seen in every mode, whether it comes whole or in two pieces
// of which the first ends inside what must be decoded to read "ERROR" (its
// letters; with AES the escaped IV and the first ciphertext bytes), and
// none of it is counted as payload.
TEST(StageDownloadTCP, ARefusalIsSeenInEveryModeWholeOrInPieces)
{
    struct Case {
        LineMode mode;
        int splitAt; // 0: one piece
    };
    const Case cases[] = {{LineMode::Plain, 0},    {LineMode::Plain, 1}, {LineMode::Plain, 4},
                          {LineMode::Rotation, 0}, {LineMode::Rotation, 3}, {LineMode::Aes, 0},
                          {LineMode::Aes, 1},      {LineMode::Aes, 16},   {LineMode::Aes, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(modeName(c.mode)) + ", first piece " + std::to_string(c.splitAt));
        std::vector<std::string> flags{"--error-reply", "DOWNLOAD"};
        if (c.splitAt > 0)
            flags.insert(flags.end(), {"--split-replies-ms", "100", "--split-replies-at", std::to_string(c.splitAt)});
        ServerProcess server(flags);
        ASSERT_TRUE(server.running());
        const auto harness = harnessIn(c.mode, server.port());
        const Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, 5);
        auto calculator = harness->calculator(config);
        auto stage = makeStage<ObservedDownload>(*harness, config, calculator);
        StageThread thread(stage);
        if (!thread.join(3000)) {
            ADD_FAILURE() << "the refusal was not seen";
            continue;
        }
        // The server took the greeting in the mode it came in.
        EXPECT_EQ(stage->commandEncryptor()->isAes(), c.mode == LineMode::Aes);
        EXPECT_EQ(stage->commandEncryptor()->rotationKey() != 0, c.mode == LineMode::Rotation);
        const auto errors = harness->listener()->errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code(), 3);
        EXPECT_EQ(errors[0].message(), "Protocol error");
        EXPECT_TRUE(harness->listener()->completions().empty());
        EXPECT_EQ(calculator->given() + stage->uncountedBytes(), 0);
    }
}

// Payload whose first bytes read as the start of a refusal, sent in pieces
// 50 ms apart so that the client cannot tell before more has come: once it
// can, every byte is counted, those it waited on too. With AES a line feed
// among the IV's bytes ends the line there, so it is payload even though,
// read on past that line feed, it would decode to "ERROR".
TEST(StageDownloadTCP, PayloadThatBeginsLikeARefusalIsCounted)
{
    using Pieces = std::vector<std::string>;
    auto wire = [](const std::vector<uint8_t>& raw, size_t from, size_t to) {
        std::vector<uint8_t> escaped = Avemo::CommandEncryptor::escapeCommand(
            std::vector<uint8_t>(raw.begin() + long(from), raw.begin() + long(to)));
        return std::string(escaped.begin(), escaped.end() - 1);
    };
    struct Case {
        const char* name;
        LineMode mode;
        std::function<Pieces(Avemo::CommandEncryptor&)> start;
    };
    const Case cases[] = {
        {"plain", LineMode::Plain, [](Avemo::CommandEncryptor&) { return Pieces{"E", "RRO", "\x01"}; }},
        {"rotation", LineMode::Rotation,
         [](Avemo::CommandEncryptor& peer) {
             const std::vector<uint8_t> start = peer.encryptCommand("ERRO", true);
             return Pieces{std::string(start.begin(), start.end()), "\x01"};
         }},
        {"AES", LineMode::Aes,
         [&wire](Avemo::CommandEncryptor& peer) {
             // IV and ciphertext of "ERROX" under the connection's key: the
             // first piece holds all but the X.
             const std::vector<uint8_t> raw = peer.encryptCommand("ERROX", false);
             return Pieces{wire(raw, 0, 20), wire(raw, 20, 21)};
         }},
        {"AES, line feed in the IV", LineMode::Aes,
         [&wire](Avemo::CommandEncryptor& peer) {
             std::vector<uint8_t> iv(16, 0x41);
             iv[5] = 0x0A;
             size_t length = 5;
             const auto cipher = Avemo::AESEncryptor().encrypt(reinterpret_cast<const uint8_t*>("ERROR"), length, iv,
                                                              peer.commandKey());
             std::vector<uint8_t> text(cipher.get(), cipher.get() + length);
             return Pieces{std::string(iv.begin(), iv.end()) + wire(text, 0, text.size())};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(4, [&c](Avemo::CommandEncryptor& peer, int index, size_t size) {
            Pieces pieces = index == 0 ? c.start(peer) : Pieces{std::string()};
            size_t length = 0;
            for (const std::string& piece : pieces)
                length += piece.size();
            pieces.back().append(size - length, '\x01');
            return pieces;
        });
        const auto harness = harnessIn(c.mode, server.port());
        Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, 10);
        config.packetSizeBytes = 4000;
        auto calculator = harness->calculator(config);
        auto stage = makeStage<ObservedDownload>(*harness, config, calculator);
        StageThread thread(stage);
        ASSERT_TRUE(thread.join(3000));
        EXPECT_EQ(stage->commandEncryptor()->isAes(), c.mode == LineMode::Aes);
        EXPECT_EQ(stage->commandEncryptor()->rotationKey() != 0, c.mode == LineMode::Rotation);
        // The peer's end of the connection after its answers, and nothing else.
        const auto errors = harness->listener()->errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message(), "Cannot read: ");
        EXPECT_EQ(calculator->given() + stage->untakenBytes(), server.sent());
        EXPECT_EQ(server.sent(), 4 * 4000);
    }
}

} // namespace
