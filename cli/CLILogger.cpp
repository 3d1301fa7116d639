#include "cli/CLILogger.h"

#include "cli/LogRecordText.h"
#include "suite/PrintableText.h"
#include "suite/ScopedLock.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>

namespace Avemo::CLI {

namespace {

constexpr uint8_t DefaultLevelMask = LogWarning | LogError;

// Process-wide, never freed: detached threads may log while the process exits.
boost::shared_ptr<CLILogger>* const g_logger = new boost::shared_ptr<CLILogger>();
boost::shared_ptr<ILogRecordSink>* const g_sink = new boost::shared_ptr<ILogRecordSink>();

} // namespace

CLILogger::CLILogger(boost::shared_ptr<ISystemClock> clock, boost::shared_ptr<IThreadFactory> threadFactory)
    : m_levelMask(DefaultLevelMask), m_levelSet(false), m_lock(threadFactory->createLock()), m_clock(std::move(clock))
{
}

void CLILogger::log(int level, const char* format, const char* file, const char* function, int line, ...)
{
    if ((level & m_levelMask.load()) == 0)
        return;

    va_list args;
    va_start(args, line);
    const boost::shared_ptr<std::string> message = formatMessage(format, args);
    va_end(args);
    if (!message)
        return;
    // Records carry texts from outside (service answers, server names, a test
    // server's replies) in their arguments, which formatMessage keeps on
    // their line; nothing of the format either may reach a terminal as a
    // control sequence, whichever writer prints the record.
    if (!isPrintableText(*message, LineBreaks::Kept))
        *message = printableText(*message, LineBreaks::Kept);

    if (const boost::shared_ptr<ILogRecordSink> sink = currentLogRecordSink()) {
        sink->onLog(level, file ? file : "", function ? function : "", line, *message);
        return;
    }

    const std::string text =
        recordLines("[" + Posix::SystemClock().formatLocalTime(true) + "] [" + levelToString(level) + "] ", *message);
    ScopedLock guard(m_lock);
    std::ostream& stream = streamForLevel(level);
    stream << text << std::flush;
}

void CLILogger::setVerbosity(unsigned int count)
{
    const uint8_t extra = count == 0 ? 0 : count == 1 ? LogWarning : (LogInfo | LogWarning);
    m_levelMask = static_cast<uint8_t>(LogError | extra);
    m_levelSet = true;
}

void CLILogger::setTraceLevel(int level)
{
    if (m_levelSet)
        return;
    if (!isValidTraceLevel(level)) {
        AVEMO_LOG(LogWarning, "Invalid trace level set (%d). Ignoring.", level);
        return;
    }
    m_levelMask = level == 2 ? (LogWarning | LogError) : (LogInfo | LogWarning | LogError);
    m_levelSet = true;
}

bool CLILogger::isValidTraceLevel(int level) { return static_cast<unsigned int>(level) < 3; }

std::ostream& CLILogger::streamForLevel(int level)
{
    if (level == LogInfo || level == LogWarning || level == LogError)
        return std::cerr;
    return std::cout;
}

boost::shared_ptr<std::string> CLILogger::formatMessage(const char* format, va_list args)
{
    errno = 0;
    std::optional<std::string> message = formatRecordMessage(format, args);
    if (!message) {
        std::perror("Failed to format log message");
        return {};
    }
    return boost::make_shared<std::string>(std::move(*message));
}

void installCLILogger(boost::shared_ptr<ISystemClock> clock, boost::shared_ptr<IThreadFactory> threadFactory)
{
    *g_logger = boost::make_shared<CLILogger>(std::move(clock), std::move(threadFactory));
}

// Static initialisation elsewhere (the settings file is loaded then) may log
// before this file's holder exists: there is no logger yet, so nothing is logged.
boost::shared_ptr<CLILogger> currentCLILogger() { return g_logger ? *g_logger : boost::shared_ptr<CLILogger>(); }

void setLogRecordSink(boost::shared_ptr<ILogRecordSink> sink)
{
    boost::shared_ptr<ILogRecordSink> previous = boost::atomic_exchange(g_sink, std::move(sink));
}

boost::shared_ptr<ILogRecordSink> currentLogRecordSink() { return boost::atomic_load(g_sink); }

} // namespace Avemo::CLI
