/*
 * Implements the test logger, which formats each message and appends it with its level to a list.
 * The list is guarded by a lock from a POSIX thread factory. LogCapture swaps this logger in as
 * the global one and puts the previous logger back when it is destroyed.
 */
#include "CapturingLogger.h"

namespace KestrunTest {

CapturingLogger::CapturingLogger() : m_lock(m_threads.createLock()) {}

// Only the format and the variadic values are used; the file and function arguments are ignored.
// Formatting happens before the lock is taken, so the lock is held only for the append.
void CapturingLogger::log(int level, const char* format, const char*, const char*, int line, ...)
{
    va_list args;
    va_start(args, line);
    std::string text = Avemo::formatMessage(format, args);
    va_end(args);
    Avemo::ScopedLock guard(m_lock);
    m_lines.push_back({level, std::move(text)});
}

std::vector<LogLine> CapturingLogger::lines()
{
    Avemo::ScopedLock guard(m_lock);
    // Returns a copy made under the lock, so the two search methods scan a snapshot without
    // holding the lock.
    return m_lines;
}

std::vector<std::string> CapturingLogger::linesStartingWith(const std::string& prefix)
{
    std::vector<std::string> found;
    // An empty prefix matches every line.
    for (const LogLine& line : lines())
        if (line.text.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line.text);
    return found;
}

bool CapturingLogger::contains(int level, const std::string& text)
{
    for (const LogLine& line : lines())
        if (line.level == level && line.text == text)
            return true;
    return false;
}

LogCapture::LogCapture()
    : m_previous(Avemo::getGlobalLogger()), m_logger(boost::make_shared<CapturingLogger>())
{
    Avemo::setGlobalLogger(m_logger);
}

LogCapture::~LogCapture() { Avemo::setGlobalLogger(m_previous); }

} // namespace KestrunTest
