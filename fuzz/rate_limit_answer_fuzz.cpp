// Feeds arbitrary text to the handling of the configuration service's 429
// answer in-process: it must neither crash nor throw anything but the stand-in
// for the process exit, must end the process with 429 every time, and must
// have said something first: at least one error record, none of them empty.
#include "cli/ConfigurationDownload.h"
#include "suite/Logger.h"

#include <boost/make_shared.hpp>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class RecordingLogger : public Avemo::ILogger {
public:
    std::vector<std::string> errors;

    void log(int level, const char* format, const char*, const char*, int, ...) override
    {
        if (level != Avemo::LogError)
            return;
        va_list args;
        va_start(args, format);
        errors.push_back(Avemo::formatMessage(format, args));
        va_end(args);
    }
};

struct Exited {
    int status;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const boost::shared_ptr<RecordingLogger> logger = [] {
        auto made = boost::make_shared<RecordingLogger>();
        Avemo::setGlobalLogger(made);
        return made;
    }();
    logger->errors.clear();
    Avemo::Kestrun::ConfigurationSource source(nullptr);
    source.exitProcess = [](int status) { throw Exited{status}; };
    const std::string body(reinterpret_cast<const char*>(data), size);
    try {
        Avemo::Kestrun::handleRateLimit(source, body);
        std::abort(); // it must end the process
    } catch (const Exited& e) {
        if (e.status != 429)
            std::abort();
    }
    if (logger->errors.empty())
        std::abort();
    for (const std::string& line : logger->errors)
        if (line.empty())
            std::abort();
    return 0;
}
