#pragma once
// The reference test server on a free loopback port for the stage tests,
// with its log records as the ground truth. Every wait is bounded.
#include "common/ChildProcess.h"

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KestrunTest {

class TestServer {
public:
    // Starts the server with --port 0, the given flags and a log file, and
    // waits (at most 5 s per line) until it listens.
    explicit TestServer(const std::vector<std::string>& flags = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    uint16_t port() const { return static_cast<uint16_t>(m_port); }
    uint16_t httpPort() const { return static_cast<uint16_t>(m_httpPort); }

    // The records of ended line-protocol connections, waiting (at most 5 s)
    // for at least `minimum` of them.
    std::vector<boost::json::object> connections(size_t minimum = 1) const;

private:
    std::unique_ptr<TestSupport::ChildProcess> m_process;
    std::string m_log;
    int m_port = 0;
    int m_httpPort = 0;
};

} // namespace KestrunTest
