#pragma once
// Helpers shared by the configuration tests: a logger that keeps what it is
// given, and JSON documents built from a dotted section path.
#include "suite/Logger.h"

#include <mutex>
#include <string>
#include <vector>

namespace ConfigTest {

class RecordingLogger : public Avemo::ILogger {
public:
    void log(int level, const char* format, const char* file, const char* function, int line, ...) override
        __attribute__((format(printf, 3, 7)));

    std::vector<std::string> lines(int level) const;
    bool contains(int level, const std::string& text) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_lines;
};

// {"a":{"b":{<member>}}} for the path "a.b"; an empty path gives {<member>}.
std::string nest(const std::string& path, const std::string& member);
// A document with an empty server list and, at the path, the member.
std::string documentWith(const std::string& path, const std::string& member);

} // namespace ConfigTest
