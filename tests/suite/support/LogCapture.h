#pragma once
// Installs a logger that records every line for the length of a test and
// puts the previous logger back afterwards.
#include "suite/Logger.h"

#include <boost/make_shared.hpp>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace KestrunTest {

struct LogLine {
    int level;
    std::string message;
};

class CapturingLogger : public Avemo::ILogger {
public:
    void log(int level, const char* format, const char*, const char*, int line, ...) override
        __attribute__((format(printf, 3, 7)))
    {
        va_list args;
        va_start(args, line);
        std::string message = Avemo::formatMessage(format, args);
        va_end(args);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back({level, std::move(message)});
    }

    std::vector<LogLine> lines() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

    // How many lines have exactly this level and text.
    size_t count(int level, const std::string& message) const
    {
        size_t n = 0;
        for (const LogLine& line : lines())
            n += line.level == level && line.message == message;
        return n;
    }

    // How many lines contain the text, at any level.
    size_t countContaining(const std::string& part) const
    {
        size_t n = 0;
        for (const LogLine& line : lines())
            n += line.message.find(part) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

class LogCapture {
public:
    LogCapture() : m_logger(boost::make_shared<CapturingLogger>()), m_previous(Avemo::getGlobalLogger())
    {
        Avemo::setGlobalLogger(m_logger);
    }
    ~LogCapture() { Avemo::setGlobalLogger(m_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    CapturingLogger& operator*() const { return *m_logger; }
    CapturingLogger* operator->() const { return m_logger.get(); }

private:
    boost::shared_ptr<CapturingLogger> m_logger;
    boost::shared_ptr<Avemo::ILogger> m_previous;
};

} // namespace KestrunTest
