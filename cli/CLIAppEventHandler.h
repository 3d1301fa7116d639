#pragma once
// The command line's application event handler: the general handling of a
// received configuration, then the privacy consent when the configuration
// asks for one.
#include "cli/AppEventHandler.h"
#include "cli/settings/SettingsStorage.h"

#include <boost/shared_ptr.hpp>

namespace Avemo::CLI {

class CLIAppEventHandler : public Avemo::Kestrun::AppEventHandler {
public:
    // The consent is kept in the given settings (the process's settings file
    // unless a test passes its own).
    explicit CLIAppEventHandler(Avemo::Kestrun::Options* options,
                                boost::shared_ptr<SettingsStorage> settings = nullptr);

    // A refused consent, or one that cannot be asked, ends the process with
    // status 1.
    void onConfigurationReceived(EngineConfiguration& engine, Avemo::Kestrun::AppSettings& settings,
                                 boost::shared_ptr<Avemo::Kestrun::IEventListener>& writer,
                                 TestResult& result) override;

private:
    boost::shared_ptr<SettingsStorage> m_settings;
};

} // namespace Avemo::CLI
