/*
 * Starts the test server binary as a child process with a fresh temporary log path, learns its
 * ports from the first lines it prints, and later reads that log, one JSON object per line, to
 * find the records of ended TCP connections. The constructor must have run before connections() is
 * called, since both rely on m_log, and the destructor releases the child before deleting the log.
 */
#include "suite/stages/TestServerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace KestrunTest {

TestServer::TestServer(const std::vector<std::string>& flags)
{
    // mkstemp fills in the XXXXXX in place, so path then names a newly created file; its
    // descriptor is closed at once because only the name is handed to the server.
    char path[] = "/tmp/kestrun-stage-test-log-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0)
        ::close(fd);
    m_log = path;
    std::vector<std::string> argv = {std::string(KESTRUN_BIN_DIR) + "/kestrun-testserver", "--port", "0", "--quiet",
                                     "--log", m_log};
    argv.insert(argv.end(), flags.begin(), flags.end());
    m_process = std::make_unique<TestSupport::ChildProcess>(argv);
    // "http on HOST:PORT" comes first when HTTP is on.
    std::string line;
    // At most three lines are read, stopping as soon as the listening port is known; a timed-out
    // wait ends the loop with m_port still 0, which the EXPECT below reports.
    for (int i = 0; i < 3 && m_port <= 0; ++i) {
        if (!m_process->waitForLine("", line, 5000))
            break;
        // rfind with position 0 only tests for the prefix; the HTTP port number starts right after
        // it.
        if (line.rfind("http on 127.0.0.1:", 0) == 0)
            m_httpPort = std::atoi(line.c_str() + std::char_traits<char>::length("http on 127.0.0.1:"));
        else
            m_port = TestSupport::portFromListeningLine(line);
    }
    EXPECT_GT(m_port, 0) << "the test server did not start";
}

TestServer::~TestServer()
{
    m_process.reset();
    ::unlink(m_log.c_str());
}

std::vector<boost::json::object> TestServer::connections(size_t minimum) const
{
    std::vector<boost::json::object> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Each pass rereads the file from the start and rebuilds the list, so no record is counted
    // twice; a line that does not parse, or is not an object, is skipped.
    do {
        found.clear();
        std::ifstream in(m_log);
        std::string text;
        while (std::getline(in, text)) {
            boost::system::error_code ec;
            boost::json::value value = boost::json::parse(text, ec);
            if (ec || !value.is_object())
                continue;
            const boost::json::object& record = value.as_object();
            const boost::json::value* event = record.if_contains("event");
            const boost::json::value* kind = record.if_contains("kind");
            if (event && *event == "connection" && kind && *kind == "tcp")
                found.push_back(record);
        }
        if (found.size() >= minimum)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return found;
}

} // namespace KestrunTest
