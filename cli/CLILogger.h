#pragma once
// The command-line client's logger. Every log call of the process passes
// through it: it filters by a level mask, then either hands the record to the
// run's output writer (once one is routed here) or prints one console line.
#include "suite/Logger.h"
#include "suite/SystemClock.h"
#include "suite/Threading.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ostream>
#include <string>

namespace Avemo::CLI {

// What the console logger hands a record to once the run's output writer
// exists; the writer prints it, taking CLILogger::lock() while it does.
class ILogRecordSink {
public:
    virtual ~ILogRecordSink() = default;
    virtual void onLog(int level, const std::string& file, const std::string& function, int line,
                       const std::string& message) = 0;
};

class CLILogger : public ILogger {
public:
    CLILogger(boost::shared_ptr<ISystemClock> clock, boost::shared_ptr<IThreadFactory> threadFactory);

    void log(int level, const char* format, const char* file, const char* function, int line, ...) override
        __attribute__((format(printf, 3, 7)));

    // 0: errors only; 1: warnings too; 2 or more: info too. Never debug.
    void setVerbosity(unsigned int count);
    // The older setting: 0 and 1 show info, 2 warnings. Ignored once a level was set.
    void setTraceLevel(int level);
    static bool isValidTraceLevel(int level);
    static std::ostream& streamForLevel(int level);

    // Serialises every log line of the process, the writers' included.
    boost::shared_ptr<ILock> lock() const { return m_lock; }
    uint8_t levelMask() const { return m_levelMask.load(); }

    // printf-style formatting, each conversion's text kept on its line
    // (formatRecordMessage); empty when the format cannot be applied (the
    // failure is reported on standard error and the record is dropped).
    static boost::shared_ptr<std::string> formatMessage(const char* format, va_list args);

private:
    std::atomic<uint8_t> m_levelMask;
    std::atomic<bool> m_levelSet;
    boost::shared_ptr<ILock> m_lock;
    boost::shared_ptr<ISystemClock> m_clock;
};

// The console logger of the process. Installing it does not publish it as the
// process-wide ILogger; the entry does that with setGlobalLogger.
void installCLILogger(boost::shared_ptr<ISystemClock> clock, boost::shared_ptr<IThreadFactory> threadFactory);
boost::shared_ptr<CLILogger> currentCLILogger();

// From this call on, records that pass the mask go to the sink instead of the
// console; an empty pointer brings the console back.
void setLogRecordSink(boost::shared_ptr<ILogRecordSink> sink);
boost::shared_ptr<ILogRecordSink> currentLogRecordSink();

} // namespace Avemo::CLI

// Logs through the console logger itself (option handling, writers); nothing
// when none is installed.
#define AVEMO_CLI_LOG(level, format, ...)                                                    \
    do {                                                                                     \
        if (auto avemoCliLogger_ = ::Avemo::CLI::currentCLILogger())                         \
            avemoCliLogger_->log((level), format, "", "", __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
