/*
 * Implements the shared test helpers: a logger that formats each message and stores it with its
 * level under a mutex for later lookup, and builders that wrap a JSON member in objects named by a
 * dotted path.
 */
#include "ConfigTestSupport.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/classification.hpp>

#include <cstdarg>

namespace ConfigTest {

void RecordingLogger::log(int level, const char* format, const char*, const char*, int line, ...)
{
    va_list args;
    // va_start must name the last fixed parameter, here line.
    va_start(args, line);
    // Formatting happens before locking, so the mutex guards only the append.
    std::string text = Avemo::formatMessage(format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_lines.emplace_back(level, std::move(text));
}

std::vector<std::string> RecordingLogger::lines(int level) const
{
    // Copies matching messages under the lock, giving callers a snapshot.
    std::lock_guard<std::mutex> guard(m_mutex);
    std::vector<std::string> out;
    for (const auto& [lineLevel, text] : m_lines)
        if (lineLevel == level)
            out.push_back(text);
    return out;
}

bool RecordingLogger::contains(int level, const std::string& text) const
{
    // Searches that snapshot for the text anywhere within a message.
    for (const std::string& line : lines(level))
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

std::string nest(const std::string& path, const std::string& member)
{
    if (path.empty())
        return "{" + member + "}";
    std::vector<std::string> parts;
    boost::split(parts, path, boost::is_any_of("."));
    std::string text = member;
    // Wraps from the innermost name outward: for "a.b" and "x":1 the text becomes "b":{"x":1},
    // then "a":{"b":{"x":1}}.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        text = "\"" + *it + "\":{" + text + "}";
    return "{" + text + "}";
}

std::string documentWith(const std::string& path, const std::string& member)
{
    // nest always returns text starting with "{", which is dropped below.
    std::string text = nest(path, member);
    // Insert the server list as the first member of the root object.
    return "{\"servers\":[]," + text.substr(1);
}

} // namespace ConfigTest
