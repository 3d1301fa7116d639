#pragma once
// The command line's application event handler: the general handling of a
// received configuration, then the privacy consent when the configuration
// asks for one.
#include "cli/AppEventHandler.h"

#include <boost/shared_ptr.hpp>

namespace Avemo::CLI {

class CLIAppEventHandler : public Avemo::Kestrun::AppEventHandler {
public:
    // The consent is kept in the process's settings file.
    explicit CLIAppEventHandler(Avemo::Kestrun::Options* options);

    // A refused consent, or one that cannot be asked, ends the process with
    // status 1.
    void onConfigurationReceived(EngineConfiguration& engine, Avemo::Kestrun::AppSettings& settings,
                                 boost::shared_ptr<Avemo::Kestrun::IEventListener>& writer,
                                 TestResult& result) override;
};

} // namespace Avemo::CLI
