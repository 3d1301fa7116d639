#pragma once
// Test helper: records every log line of the process while it is installed,
// and puts the previous logger back when it goes.
#include "suite/Logger.h"
#include "suite/ScopedLock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <cstdarg>
#include <string>
#include <vector>

namespace KestrunTest {

struct LogLine {
    int level;
    std::string text;
};

class CapturingLogger : public Avemo::ILogger {
public:
    CapturingLogger();

    void log(int level, const char* format, const char* file, const char* function, int line, ...) override
        __attribute__((format(printf, 3, 7)));

    std::vector<LogLine> lines();
    // The texts of the lines that start with prefix, in order.
    std::vector<std::string> linesStartingWith(const std::string& prefix);
    bool contains(int level, const std::string& text);

private:
    Avemo::Posix::ThreadFactory m_threads;
    boost::shared_ptr<Avemo::ILock> m_lock;
    std::vector<LogLine> m_lines;
};

// Installs a CapturingLogger for the length of a scope.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    CapturingLogger& operator*() { return *m_logger; }
    CapturingLogger* operator->() { return m_logger.get(); }

private:
    boost::shared_ptr<Avemo::ILogger> m_previous;
    boost::shared_ptr<CapturingLogger> m_logger;
};

} // namespace KestrunTest
