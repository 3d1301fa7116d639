#pragma once
// One run's engine configuration: the master Config::Suite, the services the
// engine runs on, the candidate servers and the outcome of server selection.
// Built and changed on the main thread only, before any suite runs.
#include "suite/ISocketFactory.h"
#include "suite/SuiteClock.h"
#include "suite/Threading.h"
#include "suite/config/ServerEntry.h"
#include "suite/config/ServerSelectionResult.h"
#include "suite/config/Suite.h"

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

namespace Avemo::Http {
class IFactory;
}

namespace Avemo {

class EngineConfiguration {
public:
    // Makes the POSIX thread factory, a monotonic suite clock and the socket
    // factory, installs a default logger when the process has none, then
    // applies the configuration text (an empty text changes nothing).
    EngineConfiguration(boost::shared_ptr<Http::IFactory> httpFactory, const std::string& configText);

    Config::Suite& suite() { return m_suite; }
    const Config::Suite& suite() const { return m_suite; }
    // True once a configuration document has been applied without error.
    bool loaded() const { return m_loaded; }
    void setLoaded(bool loaded) { m_loaded = loaded; }

    std::vector<ServerEntry>& serverList() { return m_serverList; }
    const std::vector<ServerEntry>& serverList() const { return m_serverList; }

    const boost::shared_ptr<IThreadFactory>& threadFactory() const { return m_threadFactory; }
    void setThreadFactory(boost::shared_ptr<IThreadFactory> factory) { m_threadFactory = std::move(factory); }
    const boost::shared_ptr<SuiteClock>& clock() const { return m_clock; }
    void setClock(boost::shared_ptr<SuiteClock> clock) { m_clock = std::move(clock); }
    const boost::shared_ptr<ISocketFactory>& socketFactory() const { return m_socketFactory; }
    void setSocketFactory(boost::shared_ptr<ISocketFactory> factory) { m_socketFactory = std::move(factory); }
    const boost::shared_ptr<Http::IFactory>& httpFactory() const { return m_httpFactory; }
    void setHttpFactory(boost::shared_ptr<Http::IFactory> factory) { m_httpFactory = std::move(factory); }

    const ServerSelectionResult& serverSelectionResult() const { return m_serverSelectionResult; }
    void setServerSelectionResult(const ServerSelectionResult& result);

private:
    Config::Suite m_suite;
    boost::shared_ptr<IThreadFactory> m_threadFactory;
    boost::shared_ptr<SuiteClock> m_clock;
    boost::shared_ptr<ISocketFactory> m_socketFactory;
    bool m_loaded = false;
    std::vector<ServerEntry> m_serverList; // in document order
    ServerSelectionResult m_serverSelectionResult;
    boost::shared_ptr<Http::IFactory> m_httpFactory;
};

} // namespace Avemo
