#pragma once
// A tiny line-protocol peer on 127.0.0.1 for the stage tests. It accepts
// connections one after another; each chunk it reads goes to the handler
// with the connection's number, and the handler's answer (if any) is
// written back, in pieces a pause apart when the handler gives pieces.
// Every wait is bounded.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace KestrunTest {

class LoopbackPeer {
public:
    using Handler = std::function<std::string(int connection, const std::string& chunk)>;
    using PiecesHandler = std::function<std::vector<std::string>(int connection, const std::string& chunk)>;

    explicit LoopbackPeer(Handler handler);
    // Each piece of an answer is sent on its own (TCP_NODELAY), pauseMillis
    // after the one before.
    LoopbackPeer(PiecesHandler handler, int pauseMillis);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t port() const { return m_port; }
    std::vector<std::string> received();

private:
    void serve();
    void serveConnection(int descriptor, int connection);

    PiecesHandler m_handler;
    int m_pauseMillis = 0;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::thread m_thread;
};

} // namespace KestrunTest
