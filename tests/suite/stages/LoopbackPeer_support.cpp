/*
 * Runs the peer's server on one background thread. The constructor binds a listener to a free
 * loopback port and starts serve, which accepts connections one at a time, numbering them from 0,
 * and hands each to serveConnection until it closes. Each read becomes a chunk, stored under the
 * mutex for received and passed to the handler, whose pieces are sent in order. Every wait polls
 * in 20 ms slices so the destructor's stop flag is seen quickly, and 10 s without activity ends a
 * connection or the whole serve loop.
 */
#include "suite/stages/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace KestrunTest {
namespace {

constexpr int kPollMillis = 20;
constexpr auto kIdleLimit = std::chrono::seconds(10);

// Waits until the descriptor is readable, the peer is told to stop, or the
// idle limit passes.
bool waitReadable(int descriptor, const std::atomic<bool>& stop)
{
    // The deadline restarts on each call, so the idle limit counts from the last event, not from
    // the peer's start.
    const auto deadline = std::chrono::steady_clock::now() + kIdleLimit;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{descriptor, POLLIN, 0};
        if (::poll(&entry, 1, kPollMillis) > 0)
            return true;
    }
    return false;
}

} // namespace

// Wraps the single answer as one piece with no pause. An empty answer becomes one empty piece,
// which sends nothing.
LoopbackPeer::LoopbackPeer(Handler handler)
    : LoopbackPeer(
          [whole = std::move(handler)](int connection, const std::string& chunk) {
              std::vector<std::string> pieces{whole(connection, chunk)};
              return pieces;
          },
          0)
{
}

LoopbackPeer::LoopbackPeer(PiecesHandler handler, int pauseMillis)
    : m_handler(std::move(handler)), m_pauseMillis(pauseMillis)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is zero, so bind picks a free port and getsockname reads it back. A backlog of 4
    // lets later connections wait while one is served.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("loopback peer cannot listen");
    m_port = ntohs(address.sin_port);
    // The thread starts last, once the listener is ready, since serve polls it at once.
    m_thread = std::thread([this] { serve(); });
}

LoopbackPeer::~LoopbackPeer()
{
    // The flag ends serve within one poll slice. Joining before closing keeps the thread from
    // polling a closed descriptor.
    m_stop = true;
    m_thread.join();
    ::close(m_listener);
}

std::vector<std::string> LoopbackPeer::received()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

void LoopbackPeer::serve()
{
    // Ends after 10 s with no new connection, so a test that connects later finds nothing serving
    // it.
    for (int connection = 0; waitReadable(m_listener, m_stop); ++connection) {
        const int descriptor = ::accept(m_listener, nullptr, nullptr);
        if (descriptor < 0)
            return;
        // Nagle's delay is switched off only when pieces are paused, so each piece leaves on its
        // own.
        if (m_pauseMillis > 0) {
            const int one = 1;
            ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        serveConnection(descriptor, connection);
        ::close(descriptor);
    }
}

void LoopbackPeer::serveConnection(int descriptor, int connection)
{
    // A chunk is whatever one read returns, up to 8,192 bytes, so a message may be split or joined
    // with the next.
    char buffer[8192];
    while (waitReadable(descriptor, m_stop)) {
        const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n <= 0)
            return;
        const std::string chunk(buffer, size_t(n));
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_received.push_back(chunk);
        }
        const std::vector<std::string> pieces = m_handler(connection, chunk);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMillis));
            const std::string& piece = pieces[i];
            for (size_t sent = 0; sent < piece.size();) {
                // MSG_NOSIGNAL makes a send to a closed connection return an error instead of
                // raising SIGPIPE in the test process. A failed or zero-byte send ends the
                // connection.
                const ssize_t w = ::send(descriptor, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
                if (w <= 0)
                    return;
                sent += size_t(w);
            }
        }
    }
}

} // namespace KestrunTest
