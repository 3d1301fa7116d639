#pragma once
// One run of the client: configuration, output writer, server choice, the
// test, result saving and the final output. Constructed and run once by the
// entry; every failed step ends the process.
#include "cli/AppEventHandler.h"
#include "cli/AppSettings.h"
#include "cli/ConfigurationDownload.h"
#include "cli/Options.h"
#include "cli/TestResult.h"
#include "cli/http/CurlRequestFactory.h"
#include "cli/http/HttpRequestOptions.h"
#include "cli/output/EventListener.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/config/ServerEntry.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace Avemo::Kestrun {

class Runner {
public:
    Runner(const std::string& configLocation, Options* options, boost::shared_ptr<AppEventHandler> handler,
           const std::string& defaultFormat);
    virtual ~Runner() = default;
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    void run();

    enum TestMethod : int { TcpMethod = 0, HttpMethod = 1 };

private:
    void loadConfiguration();
    void validateConfiguration(bool ok);
    void selectServer();
    void runTests();
    void runTcpSuite();
    void runHttpSuite();

    int m_testMethod = TcpMethod;
    AppSettings m_settings;
    Http::HttpRequestOptions* m_httpOptions; // process-wide, never freed

    boost::shared_ptr<Http::CurlRequestFactory> m_requestFactory;
    boost::shared_ptr<AppEventHandler> m_handler;
    ConfigurationSource m_source;
    std::string m_location;
    ServerEntry m_explicitServer;
    boost::shared_ptr<IEventListener> m_writer;
    TestResult m_result;
    Options* m_options;
    std::string m_formatName;
    boost::shared_ptr<EngineConfiguration> m_engine;
};

// Case-insensitive comparison of whole host texts.
bool sameHost(const std::string& a, const std::string& b);

} // namespace Avemo::Kestrun
