#pragma once
// The one logging seam of the engine and the client. Every component finds
// the current logger in a process-wide holder; call sites use AVEMO_LOG so
// that an absent logger costs one atomic load and nothing else.
#include <cstdarg>
#include <map>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <string>

namespace Avemo {

enum LogLevel : int { LogDebug = 1, LogInfo = 2, LogWarning = 4, LogError = 8 };

class ILogger {
public:
    virtual ~ILogger() = default;

    // printf-style. The format is checked by the compiler at every call site;
    // text from outside the program must be passed as an argument to "%s".
    virtual void log(int level, const char* format, const char* file, const char* function, int line, ...)
        __attribute__((format(printf, 3, 7))) = 0;

    virtual std::string levelToString(int level) const;
    virtual void logEvent(const std::string& name, const std::map<std::string, std::string>& attributes);
    virtual void auxiliaryHook() {}
};

boost::shared_ptr<ILogger> getGlobalLogger();
void setGlobalLogger(boost::shared_ptr<ILogger> logger);

std::string logEventName(int id);
std::string logAttributeName(int id);
void logEvent(const boost::shared_ptr<ILogger>& logger, const std::string& name);

// Formats a printf-style message into a string, growing as needed.
std::string formatMessage(const char* format, va_list args);

} // namespace Avemo

// Call-site convention: empty file and function texts, the source line.
#define AVEMO_LOG(level, format, ...)                                                   \
    do {                                                                                \
        if (auto avemoLogger_ = ::Avemo::getGlobalLogger())                             \
            avemoLogger_->log((level), format, "", "", __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
