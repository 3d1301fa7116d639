// What the socket layer costs on the download hot path: loopback TCP read
// throughput through Avemo::Posix::Socket (copying, and counting only with
// the trunc flag) against bare recv on the same kind of connection.
#include "suite/SocketFactory.h"
#include "suite/posix/Socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Size of every block the sender writes and of every read buffer: 64 * 1024 = 65536 bytes.
constexpr size_t BlockSize = 64 * 1024;

// A loopback connection whose server end sends without pause until stopped.
class Pump {
public:
    explicit Pump(uint8_t transferFlags)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at zero, so bind takes a free port on loopback; getsockname then writes
        // that port back into address for the client to connect to.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);

        // AI_NUMERICHOST turns the literal into an address list without a name lookup; the list
        // goes to the factory as the resolved addresses.
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        ::getaddrinfo("127.0.0.1", nullptr, &hints, &list);
        Avemo::SocketFactory factory;
        client = factory.createSocket(boost::make_shared<Avemo::ResolvedAddresses>(list), ntohs(address.sin_port), 5,
                                      -1, -1);
        client->setTransferFlags(transferFlags);
        // The client opens before the server accepts; the listen backlog of one holds the finished
        // connection until accept takes it.
        client->open();
        m_server = ::accept(m_listener, nullptr, nullptr);
        // The sender writes full blocks until the stop flag is set or a send fails; MSG_NOSIGNAL
        // turns a closed peer into an error return that ends the loop rather than a SIGPIPE.
        m_sender = std::thread([this] {
            std::vector<char> block(BlockSize, 'd');
            while (!m_stop.load(std::memory_order_relaxed))
                if (::send(m_server, block.data(), block.size(), MSG_NOSIGNAL) <= 0)
                    break;
        });
    }
    // Order matters: stop is set first, then closing the client and shutting down the server end
    // make a send that is blocked or next to come fail, so join returns; the descriptors are
    // closed only after the thread is gone.
    ~Pump()
    {
        m_stop = true;
        client->close();
        ::shutdown(m_server, SHUT_RDWR);
        m_sender.join();
        ::close(m_server);
        ::close(m_listener);
    }

    boost::shared_ptr<Avemo::ISocket> client;

private:
    int m_listener = -1;
    int m_server = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_sender;
};

// flags are applied to the socket once, while useFlags is passed on every read.
void readThroughSocket(benchmark::State& state, uint8_t flags, bool useFlags)
{
    Pump pump(flags);
    std::vector<uint8_t> buffer(BlockSize);
    int64_t bytes = 0;
    for (auto _ : state) {
        const Avemo::Outcome<int> read = pump.client->read(buffer.data(), buffer.size(), false, useFlags);
        // Zero bytes counts as a failure: the sender never stops while measuring, so an end of
        // stream means the connection broke.
        if (!read.ok || read.value == 0) {
            state.SkipWithError("read failed");
            break;
        }
        bytes += read.value;
    }
    state.SetBytesProcessed(bytes);
}

void BM_SocketReadCopy(benchmark::State& state) { readThroughSocket(state, 0, false); }
void BM_SocketReadTrunc(benchmark::State& state) { readThroughSocket(state, Avemo::TransferFlags::Trunc, true); }

// Baseline on the same kind of connection: recv straight on the client's descriptor, skipping the
// socket layer's read.
void BM_BareRecv(benchmark::State& state)
{
    Pump pump(0);
    const int fd = pump.client->descriptor();
    std::vector<uint8_t> buffer(BlockSize);
    int64_t bytes = 0;
    for (auto _ : state) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            state.SkipWithError("recv failed");
            break;
        }
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
}

// Each case runs for at least one second of measurement.
BENCHMARK(BM_BareRecv)->MinTime(1.0);
BENCHMARK(BM_SocketReadCopy)->MinTime(1.0);
BENCHMARK(BM_SocketReadTrunc)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
