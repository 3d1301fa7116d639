#pragma once
// Runs the real kestrun-testserver on a free loopback port for any test
// program, and reads the records of its --log file. Every wait is bounded.
#include <boost/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestServerSupport {

class ServerProcess {
public:
    // Starts the server with --port 0 --quiet, the given flags and a log in a
    // temporary file, and waits (at most 30 s) for its "listening on" line.
    explicit ServerProcess(std::vector<std::string> flags = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return m_port; }
    int httpPort() const { return m_httpPort; }
    bool running() const { return m_port > 0; }
    const std::string& logPath() const { return m_logPath; }

    // Sends SIGTERM and waits at most 30 s; the exit status, or -1.
    int stop();

    // The log's records of one event kind, waiting up to timeoutMs for at
    // least minimum of them (connection records appear when a connection ends).
    std::vector<boost::json::object> records(const std::string& event, size_t minimum = 1,
                                             int timeoutMs = 3000) const;

    // The first record of the event whose string field equals value.
    std::optional<boost::json::object> findRecord(const std::string& event, const std::string& field,
                                                  const std::string& value, int timeoutMs = 3000) const;

private:
    pid_t m_pid = -1;
    int m_port = 0;
    int m_httpPort = 0;
    std::string m_logPath;
};

} // namespace TestServerSupport
