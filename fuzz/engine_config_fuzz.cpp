// Feeds arbitrary text to the engine configuration loader in-process: it must
// neither crash, nor leak, nor throw, whatever the document says. The words
// that tell the user why a document cannot be read come from the same text:
// they must be found for every document the reader refuses, and every
// document that does not load has its reason.
#include "suite/BoundedJson.h"
#include "suite/Logger.h"
#include "suite/config/EngineConfigLoader.h"
#include "suite/config/EngineConfiguration.h"

#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class SilentLogger : public Avemo::ILogger {
public:
    void log(int, const char*, const char*, const char*, int, ...) override {}
};

Avemo::EngineConfiguration& configuration()
{
    // Never destroyed, like the run's own configuration.
    static Avemo::EngineConfiguration* const config = [] {
        Avemo::setGlobalLogger(boost::make_shared<SilentLogger>());
        return new Avemo::EngineConfiguration(nullptr, "");
    }();
    return *config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Avemo::EngineConfiguration& config = configuration();
    config.serverList().clear(); // every document appends; keep the list bounded
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string failure;
    const bool loaded = Avemo::parseEngineConfig(config, text, &failure);
    // A document that does not load always says why.
    if (!loaded && failure.empty())
        std::abort();
    if (loaded) {
        // What a run does next with a loaded configuration.
        const Avemo::Config::Suite copy(config);
        for (const Avemo::Config::Stage& stage : copy.stages())
            (void)Avemo::Config::stageTypeName(stage.type);
        (void)copy.progressIntervalMicros();
    }
    boost::property_tree::ptree tree;
    bool read = true;
    try {
        Avemo::readJsonText(text, tree);
    } catch (const std::exception&) {
        read = false;
    }
    if (!read && Avemo::jsonProblem(text).empty())
        std::abort();
    return 0;
}
