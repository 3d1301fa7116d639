/*
 * Binds a TCP listener and a UDP socket on the same port number, plus optional echo and HTTP
 * sockets, then runs two threads: one accepts connections and hands each to a worker thread
 * running a command or HTTP connection, the other reads loss datagrams and sends RECV echoes,
 * possibly delayed. A pipe wakes both loops when stop() is called. stop() then joins the loops,
 * shuts down the sockets of live workers, joins every worker and closes every descriptor. Workers
 * share the context and a mutex-guarded list; a finished worker marks itself done so the accept
 * loop can join it.
 */
#include "testserver/TestServer.h"

#include "testserver/CommandConnection.h"
#include "testserver/HttpConnection.h"
#include "testserver/JsonLine.h"
#include "testserver/ProtocolText.h"
#include "testserver/SocketIo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

namespace Avemo::TestServer {

namespace {

// Outcome of one bind: fd is -1 with error text on failure; port is the port actually bound, which
// differs from the one asked for when that was 0.
struct BoundSocket {
    int fd = -1;
    int port = 0;
    std::string error;
};

BoundSocket bindSocket(const std::string& host, int port, int type)
{
    BoundSocket result;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        result.error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return result;
    }
    // Each resolved address is tried in order; the first that binds (and, for TCP, listens) wins,
    // and error keeps the text of the last failure.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            result.error = std::strerror(errno);
            continue;
        }
        const int on = 1;
        if (type == SOCK_STREAM) {
            // Lets a restarted server bind a port whose old connections still sit in TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        }
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
            result.error = "cannot bind " + hostPortText(host, port) + ": " + std::strerror(errno);
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        // Reads back the port the kernel chose when port 0 was asked for.
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        result.fd = fd;
        result.port = addressPort(bound);
        // Drops the text of earlier failed addresses, so success comes back with an empty error.
        result.error.clear();
        break;
    }
    freeaddrinfo(list);
    return result;
}

} // namespace

TestServer::TestServer(const ServerConfig& config) : m_context(config) {}

TestServer::~TestServer()
{
    stop();
}

std::string TestServer::bindListeners()
{
    const ServerConfig& config = m_context.config;
    // UDP must get the same port number as TCP; with port 0 a few tries find
    // a number free for both.
    for (int attempt = 0; attempt < 50; ++attempt) {
        BoundSocket tcp = bindSocket(config.host, config.port, SOCK_STREAM);
        if (tcp.fd < 0) {
            return tcp.error;
        }
        // UDP takes tcp.port, the kernel's pick when config.port is 0. If TCP got 41234 and UDP
        // 41234 is taken, the TCP socket is closed and another pick is tried; with a fixed port no
        // retry can help, so the UDP error is returned at once.
        BoundSocket udp = bindSocket(config.host, tcp.port, SOCK_DGRAM);
        if (udp.fd >= 0) {
            m_tcpFd = tcp.fd;
            m_udpFd = udp.fd;
            m_port = tcp.port;
            break;
        }
        ::close(tcp.fd);
        if (config.port != 0) {
            return udp.error;
        }
    }
    // Reached with m_tcpFd still -1 only after all 50 tries failed.
    if (m_tcpFd < 0) {
        return "no port free for both TCP and UDP";
    }
    // The optional sockets: none for 0, a free port for -1 ("any").
    const struct {
        int wanted;
        int type;
        int* fd;
        int* port;
    } optional[] = {{config.echoPort, SOCK_DGRAM, &m_echoFd, &m_echoPort},
                    {config.httpPort, SOCK_STREAM, &m_httpFd, &m_httpPort}};
    for (const auto& socket : optional) {
        if (socket.wanted == 0) {
            continue;
        }
        // -1 becomes 0 so the kernel picks a port; the chosen one is stored for the listening
        // event and httpPort().
        BoundSocket bound = bindSocket(config.host, socket.wanted < 0 ? 0 : socket.wanted, socket.type);
        if (bound.fd < 0) {
            return bound.error;
        }
        *socket.fd = bound.fd;
        *socket.port = bound.port;
    }
    return {};
}

std::string TestServer::start()
{
    // The log is opened before binding so the listening event below has somewhere to go.
    if (!m_context.config.logPath.empty()) {
        const std::string error = m_context.log.open(m_context.config.logPath);
        if (!error.empty()) {
            return error;
        }
    }
    const std::string error = bindListeners();
    if (!error.empty()) {
        return error;
    }
    // Non-blocking so stop()'s write cannot block. Nothing ever reads the byte, so the read end
    // stays readable and every later poll in both loops wakes at once.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    }
    m_context.log.write(JsonLine()
                            .add("event", "listening")
                            .add("host", m_context.config.host)
                            .add("port", m_port)
                            .add("httpPort", m_httpPort)
                            .add("echoPort", m_echoPort != 0 ? m_echoPort : m_port)
                            .text());
    // The loops start only after every socket and the pipe exist.
    m_acceptThread = std::thread([this] { acceptLoop(); });
    m_udpThread = std::thread([this] { udpLoop(); });
    return {};
}

void TestServer::stop()
{
    // exchange lets only the first call do the work, including the one from the destructor; it
    // also sets the flag both loops test.
    if (m_context.stopping.exchange(true)) {
        return;
    }
    // m_wake[1] is still -1 when start() failed before making the pipe.
    if (m_wake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = ::write(m_wake[1], &byte, 1);
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    if (m_udpThread.joinable()) {
        m_udpThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_workersMutex);
        // shutdown, not close, unblocks a worker stuck in a read or write while the worker still
        // owns the descriptor. Workers clear fd under this mutex before closing, so a non-negative
        // fd seen here is still open.
        for (auto& worker : m_workers) {
            const int fd = worker->fd.load();
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
    }
    // Joins every worker, finished or not.
    reapWorkers(true);
    // Closed only after all threads are joined, so no thread can use a descriptor number after it
    // is freed.
    for (int* fd : {&m_tcpFd, &m_udpFd, &m_echoFd, &m_httpFd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    m_context.log.write(
        JsonLine().add("event", "stopped").add("strayDatagrams", m_strayDatagrams).text());
}

void TestServer::acceptLoop()
{
    while (!m_context.stopping.load()) {
        pollfd watch[3] = {{m_wake[0], POLLIN, 0}, {m_tcpFd, POLLIN, 0}, {m_httpFd, POLLIN, 0}};
        // Without HTTP the third entry is left out of the poll.
        const int count = m_httpFd >= 0 ? 3 : 2;
        // The 200 ms time-out lets finished workers be reaped even when no connection arrives.
        const int ready = ::poll(watch, count, 200);
        reapWorkers(false);
        // After a wake byte the loop goes back to its test of stopping, which stop() set before
        // writing.
        if (ready <= 0 || (watch[0].revents & POLLIN)) {
            continue;
        }
        if (watch[1].revents & POLLIN) {
            serve(m_tcpFd, false);
        }
        if (count == 3 && (watch[2].revents & POLLIN)) {
            serve(m_httpFd, true);
        }
    }
}

void TestServer::serve(int listenFd, bool http)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_workersMutex);
    // The limit counts every worker not yet reaped, finished ones included.
    if (m_workers.size() >= static_cast<size_t>(m_context.config.maxConnections)) {
        m_context.note("refusing a connection from " + addressText(peer) + ": too many connections");
        ::close(fd);
        return;
    }
    const int on = 1;
    // Sends short protocol replies at once instead of holding them for Nagle's algorithm.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    auto worker = std::make_shared<Worker>();
    worker->fd = fd;
    // Ids start at 1 and rise with each accepted connection, TCP and HTTP alike.
    const uint64_t id = m_context.nextConnectionId++;
    // The shared_ptr keeps the Worker alive while its thread runs, even after reapWorkers erased
    // it from the list.
    worker->thread = std::thread([this, worker, fd, peer, id, http] {
        if (http) {
            HttpConnection(m_context, fd, peer, id).run();
        } else {
            CommandConnection(m_context, fd, peer, id).run();
        }
        {
            // Forget the descriptor before closing it, so that stop() never
            // shuts down a number that was reused.
            std::lock_guard<std::mutex> guard(m_workersMutex);
            worker->fd = -1;
        }
        ::close(fd);
        // Set last, after close, so a reaped thread has nothing left to do and joins quickly.
        worker->done = true;
    });
    // The lock taken above is still held, so the thread cannot clear its fd before the worker is
    // listed.
    m_workers.push_back(worker);
}

void TestServer::reapWorkers(bool all)
{
    // Joins happen outside the lock: a finishing worker takes m_workersMutex to clear its fd, so
    // joining while holding it could deadlock.
    std::list<std::shared_ptr<Worker>> finished;
    {
        std::lock_guard<std::mutex> lock(m_workersMutex);
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            if (all || (*it)->done.load()) {
                finished.push_back(*it);
                it = m_workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& worker : finished) {
        if (worker->thread.joinable()) {
            worker->thread.join();
        }
    }
}

void TestServer::udpLoop()
{
    using Clock = std::chrono::steady_clock;
    // Echoes held back by --echo-delay-ms, in the order they fall due (one
    // delay for all of them). Bounded: past the limit an echo is dropped.
    struct PendingEcho {
        Clock::time_point due;
        sockaddr_storage peer;
        socklen_t length;
        std::string text;
    };
    constexpr size_t kMaxPendingEchoes = 65536;
    std::deque<PendingEcho> pending;
    const auto echoDelay = std::chrono::milliseconds(m_context.config.echoDelayMs);
    // With --echo-port the echoes leave from a port of their own, as from a
    // server whose answers do not come from where its datagrams went.
    const int echoFd = m_echoFd >= 0 ? m_echoFd : m_udpFd;

    char buffer[2048];
    while (!m_context.stopping.load()) {
        // The wait is 200 ms, cut to the time until the first echo falls due and never below zero:
        // an echo due in 30 ms gives a 30 ms wait.
        auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(200));
        if (!pending.empty()) {
            wait = std::max(std::chrono::nanoseconds(0), std::min(wait, pending.front().due - Clock::now()));
        }
        // ppoll takes whole seconds and the leftover nanoseconds.
        const timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
        pollfd watch[2] = {{m_wake[0], POLLIN, 0}, {m_udpFd, POLLIN, 0}};
        const int ready = ::ppoll(watch, 2, &timeout, nullptr);
        const Clock::time_point now = Clock::now();
        // Due echoes go out on every wake, whether or not a datagram came; with one delay for all,
        // the deque stays in due order.
        while (!pending.empty() && pending.front().due <= now) {
            const PendingEcho& echo = pending.front();
            ::sendto(echoFd, echo.text.data(), echo.text.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&echo.peer), echo.length);
            pending.pop_front();
        }
        // A wake byte or a time-out leads back to the test of stopping.
        if (ready <= 0 || !(watch[1].revents & POLLIN)) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t length = sizeof(peer);
        const ssize_t n = ::recvfrom(m_udpFd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&peer), &length);
        if (n <= 0) {
            continue;
        }
        // Taken right after receipt, so the echo delay counts from the datagram's arrival.
        const Clock::time_point arrival = Clock::now();
        const auto datagram = parseLossDatagram(std::string_view(buffer, static_cast<size_t>(n)));
        if (!datagram) {
            // Strays are only counted, and reported in the stopped event.
            ++m_strayDatagrams;
            continue;
        }
        const auto delivery = m_context.loss.deliver(*datagram, addressText(peer));
        if (!delivery.registered) {
            ++m_strayDatagrams;
            continue;
        }
        // A datagram without a client time still goes into the loss books but gets no echo.
        if (!datagram->clientTime) {
            continue;
        }
        LossCounts said = delivery.counts;
        // The overcount changes only what the echo claims, not the books.
        said.received += m_context.config.overcountEchoes;
        const std::string echo = recvEcho(datagram->id, *datagram->clientTime, said);
        // delivery.copies echoes are sent for this one datagram.
        for (int i = 0; i < delivery.copies; ++i) {
            if (echoDelay.count() == 0) {
                ::sendto(echoFd, echo.data(), echo.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), length);
            } else if (pending.size() < kMaxPendingEchoes) {
                // Once 65536 echoes wait, further ones are dropped without notice.
                pending.push_back(PendingEcho{arrival + echoDelay, peer, length, echo});
            }
        }
    }
}

} // namespace Avemo::TestServer
