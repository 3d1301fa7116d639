/*
 * Writes each log record as one line to a stream, standard error unless replaced. The line holds
 * the local time, the formatted message, the level, the function, and the file's base name with
 * the line number. The text is built before the lock is taken, so only the write and the stream
 * swap are serialised. logEvent ignores its events.
 */
#include "suite/DefaultLogger.h"

#include "suite/ScopedLock.h"
#include "suite/posix/SystemClock.h"

#include <boost/format.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace Avemo {

DefaultLogger::DefaultLogger(const boost::shared_ptr<ISystemClock>& clock, IThreadFactory& threads)
    : m_lock(threads.createLock()), m_clock(clock), m_stream(&std::cerr)
{
}

void DefaultLogger::log(int level, const char* format, const char* file, const char* function, int line, ...)
{
    const std::string time = Posix::SystemClock().formatLocalTime(true);
    const char* fileText = file ? file : "";
    // Only the part after the last slash of the file path is printed.
    const char* slash = std::strrchr(fileText, '/');
    const std::string base = slash ? slash + 1 : fileText;
    const char* functionText = function ? function : "";

    va_list args;
    va_start(args, line);
    errno = 0;
    va_list copy;
    va_copy(copy, args);
    // A sizing pass on a copy of the arguments finds a failing format before formatMessage
    // consumes the original list. errno is cleared beforehand so that the failure's cause can be
    // reported.
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    const int formatErrno = errno;
    const std::string message = n < 0 ? std::string() : formatMessage(format, args);
    va_end(args);

    std::string text;
    if (n >= 0)
        text = (boost::format("%s: %s (%s | %s | %s:%d)") % time % message % levelToString(level) % functionText %
                base % line)
                   .str();
    else
        text = (boost::format("%s: [%s] Failed to format: %s (%s | %s | %s:%d)") % time %
                std::strerror(formatErrno) % format % levelToString(level) % functionText % base % line)
                   .str();

    ScopedLock guard(m_lock);
    *m_stream << text << std::endl;
}

void DefaultLogger::logEvent(const std::string&, const std::map<std::string, std::string>&) {}

void DefaultLogger::setOutputStream(std::ostream* stream)
{
    ScopedLock guard(m_lock);
    m_stream = stream;
}

} // namespace Avemo
