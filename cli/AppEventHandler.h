#pragma once
// The run's hooks for the two moments at which the command line shapes the
// run: before the first web request, and once the configuration is loaded.
#include "cli/AppSettings.h"
#include "cli/Options.h"
#include "cli/TestResult.h"
#include "cli/http/HttpRequestOptions.h"
#include "cli/output/EventListener.h"
#include "suite/BindSetting.h"
#include "suite/config/EngineConfiguration.h"

#include <boost/shared_ptr.hpp>

namespace Avemo::Kestrun {

class AppEventHandler {
public:
    // Takes the bind setting; both bind options together leave an exit
    // request (status 3) on the options, which the entry carries out.
    explicit AppEventHandler(Options* options);
    virtual ~AppEventHandler() = default;

    // Bind setting and CA bundle for every web request of the run.
    virtual void configureHttp(Http::HttpRequestOptions& http);
    // Answers the server-list option (print, then exit 0), then applies the
    // options to the engine configuration and fills the result record's
    // configuration data.
    virtual void onConfigurationReceived(EngineConfiguration& engine, AppSettings& settings,
                                         boost::shared_ptr<IEventListener>& writer, TestResult& result);

protected:
    Options* m_options;
    BindSetting m_bindSetting;
};

} // namespace Avemo::Kestrun
