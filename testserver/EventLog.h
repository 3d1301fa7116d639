#pragma once
// The --log file: one JSON object per line, each written with one call and
// flushed at once, so that tests can read it while the server runs.
#include <mutex>
#include <string>

namespace Avemo::TestServer {

class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Truncates or creates the file; returns an error text, empty on success.
    std::string open(const std::string& path);
    bool isOpen() const { return m_fd >= 0; }
    void write(const std::string& jsonObject);

private:
    std::mutex m_mutex;
    int m_fd = -1;
};

} // namespace Avemo::TestServer
