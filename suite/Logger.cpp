/*
 * Keeps the process-wide logger behind atomic shared_ptr operations and gives ILogger its default
 * level names and no-op event hook. It maps event and attribute ids to fixed names and formats
 * printf-style messages into strings.
 */
#include "suite/Logger.h"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace Avemo {

namespace {
// Never freed: detached engine threads may still log while the process exits.
boost::shared_ptr<ILogger>* const g_holder = new boost::shared_ptr<ILogger>();
} // namespace

// The caller gets its own reference, so the logger stays alive for that caller even if another
// thread replaces it meanwhile.
boost::shared_ptr<ILogger> getGlobalLogger() { return boost::atomic_load(g_holder); }

void setGlobalLogger(boost::shared_ptr<ILogger> logger)
{
    // The previous logger is released here, after the atomic exchange.
    boost::shared_ptr<ILogger> previous = boost::atomic_exchange(g_holder, std::move(logger));
}

std::string ILogger::levelToString(int level) const
{
    switch (level) {
    case LogDebug: return "debug";
    case LogInfo: return "info";
    case LogWarning: return "warning";
    case LogError: return "error";
    default: return "unknown";
    }
}

void ILogger::logEvent(const std::string&, const std::map<std::string, std::string>&) {}

std::string logEventName(int id)
{
    static const char* const names[] = {"testStart",
                                        "serverSelectionStart",
                                        "serverSelectionEnd",
                                        "serverSelectionFail",
                                        "serverSelectionHostStart",
                                        "serverSelectionHostEnd",
                                        "serverSelectionHostFail",
                                        "serverHTTPFallback"};
    // Any id outside the table, negatives included, gets a placeholder name instead of a read past
    // the array.
    if (id < 0 || id >= static_cast<int>(sizeof names / sizeof names[0]))
        return "unknownEvent";
    return names[id];
}

std::string logAttributeName(int id)
{
    static const char* const names[] = {"serverId",    "latency",      "jitter",       "serverIp",
                                        "errorCode",   "errorDesc",    "versionMajor", "versionMinor",
                                        "versionPatch", "versionBuild"};
    if (id < 0 || id >= static_cast<int>(sizeof names / sizeof names[0]))
        return "unknownAttribute";
    return names[id];
}

void logEvent(const boost::shared_ptr<ILogger>& logger, const std::string& name)
{
    // With no logger installed, the event is dropped.
    if (logger)
        logger->logEvent(name, {});
}

std::string formatMessage(const char* format, va_list args)
{
    char small[256];
    va_list copy;
    // vsnprintf consumes the va_list it is given, and args may be needed for a second pass. So
    // each pass works on its own copy.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // A negative count means formatting failed; the message becomes empty.
    if (n < 0)
        return std::string();
    // n excludes the terminator. With n = 300 the text does not fit 256 bytes, so out gets 301
    // bytes for text plus terminator, and the resize trims it to 300.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace Avemo
