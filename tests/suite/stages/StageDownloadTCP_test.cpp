#include "suite/stages/StageDownloadTCP.h"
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

// Every byte the server sent is counted once it has arrived, read or not:
// nothing is counted twice, nothing is dropped (bytes count when they arrive
// in the kernel, so those counted at the last report may still be unread,
// and those that arrived after it are still to be taken). Trunc is on, as
// by default, so most reads never copy the payload.
TEST(StageDownloadTCP, CountsExactlyTheBytesTheServerSent)
{
    ServerProcess server;
    ASSERT_TRUE(server.running());
    Harness harness(server.port());
    Avemo::Config::Stage config = Harness::stage(Avemo::Config::StageType::Download, 1);
    config.packetSizeBytes = 3000000;
    ASSERT_TRUE(config.transferFlags & Avemo::TransferFlags::Trunc);
    auto calculator = harness.calculator(config);
    auto stage = makeStage<ObservedDownload>(harness, config, calculator);
    {
        StageThread thread(stage);
        ASSERT_TRUE(thread.join(5000));
    }
    ASSERT_EQ(harness.listener()->completions().size(), 1u);
    EXPECT_TRUE(harness.listener()->errors().empty());

    const boost::shared_ptr<Avemo::ISocket> socket = stage->socketForTest();
    ASSERT_TRUE(socket);
    // Whatever is still on its way arrives: the kernel counts it, read or not.
    const int64_t unread = TransferTest::drain(socket->descriptor());
    const int64_t counted = calculator->given() + stage->untakenBytes();
    socket->close();

    // The one connection that downloaded; its record comes when it ends.
    boost::json::object record;
    for (int attempt = 0; attempt < 30 && record.empty(); ++attempt) {
        for (const auto& candidate : server.records("connection", 1, 100))
            if (candidate.at("commands").as_object().contains("DOWNLOAD"))
                record = candidate;
        if (record.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(record.empty());
    const int64_t sent = record.at("downloadBytes").to_number<int64_t>();
    EXPECT_EQ(counted, sent);
    EXPECT_LT(unread, sent);
    EXPECT_GT(counted, 3000000);
    // Two requests were in flight, and every byte asked for was sent.
    const int64_t commands = record.at("commands").as_object().at("DOWNLOAD").to_number<int64_t>();
    EXPECT_GE(commands, 2);
    EXPECT_EQ(sent, commands * 3000000);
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

// A peer that greets and answers each DOWNLOAD with its bytes in two
// sends 50 ms apart, the second beginning with "ERROR", and pauses as long
// after each answer, so that the client's reads follow its sends. After
// `requests` answers it ends its side of the connection.
class ScriptedServer {
public:
    explicit ScriptedServer(int requests) : m_requests(requests), m_thread([this] { serve(); }) {}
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
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.rfind("HI", 0) == 0) {
                    greeted = true;
                    send(peer.get(), "HELLO scripted 1.0.0 test\n");
                } else if (line.rfind("DOWNLOAD ", 0) == 0) {
                    if (served == m_requests) {
                        ::shutdown(peer.get(), SHUT_WR);
                        continue;
                    }
                    const size_t size = std::stoul(line.substr(9));
                    send(peer.get(), std::string(size / 2, '\x01'));
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    std::string rest = "ERROR not really";
                    rest.resize(size - size / 2, '\x01');
                    send(peer.get(), rest);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ++served;
                }
            }
        }
        return true;
    }
    void send(int fd, const std::string& bytes)
    {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0)
            m_sent += int64_t(bytes.size()) - (bytes.rfind("HELLO", 0) == 0 ? int64_t(bytes.size()) : 0);
    }

    KestrunTest::LoopbackListener m_listener;
    int m_requests;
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
    ScriptedServer server(4);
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

} // namespace
