#pragma once
// The listening sides of the server: TCP for the line protocol, UDP on the
// same port number for packet loss, optionally HTTP. Each accepted
// connection is served on a thread of its own; stop() shuts every socket
// down and joins every thread.
#include "testserver/ServerContext.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace Avemo::TestServer {

class TestServer {
public:
    explicit TestServer(const ServerConfig& config);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Binds and starts serving; returns an error text, empty on success.
    std::string start();
    void stop();

    int port() const { return m_port; }
    int httpPort() const { return m_httpPort; }
    const std::string& host() const { return m_context.config.host; }

private:
    struct Worker {
        std::thread thread;
        std::atomic<int> fd{-1};
        std::atomic<bool> done{false};
    };

    std::string bindListeners();
    void acceptLoop();
    void udpLoop();
    void serve(int listenFd, bool http);
    void reapWorkers(bool all);

    ServerContext m_context;
    int m_tcpFd = -1;
    int m_udpFd = -1;
    int m_echoFd = -1; // --echo-port: where the RECV echoes leave from
    int m_httpFd = -1;
    int m_port = 0;
    int m_httpPort = 0;
    int m_echoPort = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_acceptThread;
    std::thread m_udpThread;
    std::mutex m_workersMutex;
    std::list<std::shared_ptr<Worker>> m_workers;
    int64_t m_strayDatagrams = 0;
};

} // namespace Avemo::TestServer
