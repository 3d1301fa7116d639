// The echo receiver against a peer that floods the client's UDP port with
// well-formed echoes: copies of the true echoes and made-up ones (another
// registration's id, times no datagram carried), from the server's own
// address and port, from another port or from another address (a server
// may answer from any of its own). It keeps one measurement per datagram
// sent, none of the made-up ones nor their counts, and stores what it kept
// in the suite's statistics under its type. An echo read after a continue
// of the process, of a datagram sent before it, is no latency.
#include "suite/stages/UDPLatencyReceiver.h"

#include "suite/ISocket.h"
#include "suite/SocketFactory.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/ThroughputCalculator.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stages/LossDatagramSender.h"
#include "suite/stats/SuiteStats.h"
#include "suite/support/Continues.h"
#include "suite/support/Loopback.h"
#include "suite/support/NumericAddresses.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

namespace {

using Avemo::EngineStats::LoadedLatency::MeasurementType;

// A suite and a calculator, and the client's socket towards a peer that
// learns its port from one datagram and then sends it echoes.
class UDPLatencyReceiver : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(socket->open().ok);
        const std::string hello = "LOSS 5 0 client\n";
        ASSERT_TRUE(socket->write(hello.data(), hello.size(), false, false).ok);
        ASSERT_TRUE(KestrunTest::waitReadable(peer.fd(), 5000));
        char discard[64];
        ASSERT_GT(::recvfrom(peer.fd(), discard, sizeof discard, 0, reinterpret_cast<sockaddr*>(&client), &length), 0);
    }
    void echo(const std::string& text)
    {
        ::sendto(peer.fd(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
    }

    boost::shared_ptr<Avemo::Posix::ThreadFactory> threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    boost::shared_ptr<Avemo::SuiteClock> clock = boost::make_shared<Avemo::SuiteClock>(
        Avemo::SuiteClock::Monotonic, boost::make_shared<Avemo::Posix::SystemClock>());
    boost::shared_ptr<Avemo::Suite> suite =
        Avemo::Suite::create(Avemo::Config::Suite(), boost::make_shared<Avemo::SocketFactory>(), clock, threads, nullptr);
    boost::shared_ptr<Avemo::ThroughputCalculator> calculator =
        boost::make_shared<Avemo::ThroughputCalculator>(*threads, clock, nullptr, 0, 15, 5, 1, 7, false, 0, 1);
    KestrunTest::LoopbackUdp peer;
    boost::shared_ptr<Avemo::ISocket> socket =
        Avemo::SocketFactory().createUdpSocket(KestrunTest::numericAddresses({"127.0.0.1"}), peer.port(), 1);
    sockaddr_in client{};
    socklen_t length = sizeof client;
};

// Where the echoes leave from: the address the datagrams went to, empty for
// the very socket they went to.
struct EchoSource {
    const char* name;
    std::string address;
};

class UDPLatencyReceiverFrom : public UDPLatencyReceiver, public ::testing::WithParamInterface<EchoSource> {};

TEST_P(UDPLatencyReceiverFrom, KeepsOneMeasurementPerDatagramSentAndNoMadeUpEcho)
{
    // The socket the echoes leave from.
    KestrunTest::ScopedFd elsewhere;
    if (!GetParam().address.empty()) {
        elsewhere = KestrunTest::ScopedFd(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, GetParam().address.c_str(), &local.sin_addr);
        ASSERT_EQ(::bind(elsewhere.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    const int echoes = elsewhere ? elsewhere.get() : peer.fd();

    // Ten datagrams of registration 5, sent 100 microseconds apart, the
    // first a second ago.
    auto progress = boost::make_shared<Avemo::LossSendProgress>();
    const int64_t first = clock->now() - 1000000;
    progress->id = 5;
    for (int i = 0; i < 10; ++i)
        progress->times[i] = first + 100 * i;
    progress->issued = progress->sent = 10;
    auto receiver = boost::make_shared<Avemo::UDPLatencyReceiver>(suite, socket, calculator, progress,
                                                                  MeasurementType::UdpStandalone);
    std::thread reader([receiver] { receiver->run(); });

    constexpr int Flood = 3000;
    for (int i = 0; i < Flood; ++i) {
        const int64_t sent = first + 100 * ((i / 5) % 10);
        std::string echo;
        switch (i % 5) {
        case 0: echo = "RECV 5 " + std::to_string(sent) + " [1 0 0]"; break;           // a true echo, or its copy
        case 1: echo = "RECV 6 " + std::to_string(sent) + " [10 0 9]"; break;          // another registration
        case 2: echo = "RECV 5 " + std::to_string(first - 1000) + " [10 0 9]"; break;  // before the first datagram
        case 3: echo = "RECV 5 " + std::to_string(sent + 50) + " [10 0 9]"; break;     // between two datagrams
        default: echo = "RECV 5 " + std::to_string(first + 5000000) + " [10 0 9]"; break; // after now
        }
        ::sendto(echoes, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
        if (i % 100 == 99)
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // most of them read, not dropped
    }
    // Until the receiver has read everything the kernel kept.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int queued = 1;
    while (std::chrono::steady_clock::now() < until && (::ioctl(socket->descriptor(), FIONREAD, &queued) != 0 || queued > 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(queued, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last one parsed and kept, or not

    receiver->stopAndStore();
    reader.join();
    EXPECT_EQ(receiver->takeMeasurements().size(), 10u);
    const auto stored = suite->suiteStats()->loadedLatency(MeasurementType::UdpStandalone);
    ASSERT_EQ(stored.size(), 10u);
    for (const auto& measurement : stored) {
        EXPECT_EQ(measurement.id(), 5);
        EXPECT_GE(measurement.latency(), 999.0); // a second ago, less the 100 us steps
        EXPECT_LT(measurement.latency(), 60000.0);
    }
    // Only the true echoes' counts reached the calculator.
    EXPECT_EQ(calculator->reading().packetsReceived, 1);
}

INSTANTIATE_TEST_SUITE_P(Echoes, UDPLatencyReceiverFrom,
                         ::testing::Values(EchoSource{"TheDestination", ""}, EchoSource{"AnotherPort", "127.0.0.1"},
                                           EchoSource{"AnotherAddress", "127.0.0.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first five datagrams went out before the process was stopped and
// continued, the others after it; every echo comes after it. A stop while
// a datagram is out changes nothing of its round trip, which the kernel
// timed at the echo's arrival: every echo counts and is a sample, the first
// five as long as they were out (a second and more), the others short.
TEST_F(UDPLatencyReceiver, ADatagramOutDuringAStopIsTimedAtItsEchosArrival)
{
    auto progress = boost::make_shared<Avemo::LossSendProgress>();
    progress->id = 5;
    const int64_t before = clock->now() - 1000000;
    for (int i = 0; i < 5; ++i)
        progress->times[i] = before + 100 * i;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(KestrunTest::stopBriefly());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t after = clock->now();
    for (int i = 5; i < 10; ++i)
        progress->times[i] = after + 100 * (i - 5);
    progress->issued = progress->sent = 10;
    auto receiver = boost::make_shared<Avemo::UDPLatencyReceiver>(suite, socket, calculator, progress,
                                                                  MeasurementType::UdpStandalone);
    std::thread reader([receiver] { receiver->run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the last datagram's time is past
    for (int i = 0; i < 10; ++i) {
        const int64_t sent = progress->times[i].load();
        echo("RECV 5 " + std::to_string(sent) + " [" + std::to_string(i + 1) + " " + std::to_string(i) + " 0]");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && calculator->reading().packetsReceived < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    receiver->stopAndStore();
    reader.join();

    EXPECT_EQ(calculator->reading().packetsReceived, 10);
    const auto stored = suite->suiteStats()->loadedLatency(MeasurementType::UdpStandalone);
    ASSERT_EQ(stored.size(), 10u);
    int outAcrossTheStop = 0;
    for (const auto& measurement : stored)
        outAcrossTheStop += measurement.latency() >= 1000.0;
    EXPECT_EQ(outAcrossTheStop, 5);
}

// An echo that waited in the kernel before the receiver came to read it (a
// busy machine, a stop of the process after it arrived) is timed at its
// arrival: the datagram's time, then at once its echo, then 150 ms before
// the reader starts. The test's own clock bounds the round trip.
TEST_F(UDPLatencyReceiver, AnEchoReadLateIsTimedAtItsArrival)
{
    auto progress = boost::make_shared<Avemo::LossSendProgress>();
    progress->id = 5;
    auto receiver = boost::make_shared<Avemo::UDPLatencyReceiver>(suite, socket, calculator, progress,
                                                                  MeasurementType::UdpStandalone);
    ASSERT_TRUE(KestrunTest::waitForKernelStamps());
    const int64_t sent = clock->now();
    progress->times[0] = sent;
    progress->issued = progress->sent = 1;
    echo("RECV 5 " + std::to_string(sent) + " [1 0 0]");
    const double roundTrip = double(clock->now() - sent) / 1000.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::thread reader([receiver] { receiver->run(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && calculator->reading().packetsReceived < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    receiver->stopAndStore();
    reader.join();

    const auto stored = suite->suiteStats()->loadedLatency(MeasurementType::UdpStandalone);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_LE(stored.front().latency(), roundTrip + 1.0) << "timed when it was read, 150 ms after it came";
}

} // namespace
