/*
 * Builds the engine's default services and applies the configuration text once, then lets server
 * selection store its outcome. The constructor needs the thread factory ready before the logger,
 * which is handed that factory. setServerSelectionResult fills the stored result from a given one.
 */
#include "suite/config/EngineConfiguration.h"

#include "suite/DefaultLogger.h"
#include "suite/Logger.h"
#include "suite/SocketFactory.h"
#include "suite/config/EngineConfigLoader.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>

namespace Avemo {

EngineConfiguration::EngineConfiguration(boost::shared_ptr<Http::IFactory> httpFactory, const std::string& configText)
    : m_threadFactory(boost::make_shared<Posix::ThreadFactory>()),
      m_socketFactory(boost::make_shared<SocketFactory>()),
      m_httpFactory(std::move(httpFactory))
{
    // One system clock feeds both the monotonic suite clock and the default logger, so the
    // logger's times come from the same source.
    const auto systemClock = boost::make_shared<Posix::SystemClock>();
    m_clock = boost::make_shared<SuiteClock>(SuiteClock::Monotonic, systemClock);
    // Whatever the program installed stays; otherwise the engine still logs.
    if (!getGlobalLogger())
        setGlobalLogger(boost::make_shared<DefaultLogger>(systemClock, *m_threadFactory));
    // The returned flag is not kept here. A failed parse is logged by parseEngineConfig and leaves
    // the suite part as it was.
    parseEngineConfig(*this, configText);
}

// Copies the result's members one at a time into the stored result.
void EngineConfiguration::setServerSelectionResult(const ServerSelectionResult& result)
{
    m_serverSelectionResult.closestServers = result.closestServers;
    m_serverSelectionResult.pingDetails = result.pingDetails;
    m_serverSelectionResult.timestamp = result.timestamp;
    m_serverSelectionResult.elapsed = result.elapsed;
    m_serverSelectionResult.untried = result.untried;
    m_serverSelectionResult.candidateLimit = result.candidateLimit;
}

} // namespace Avemo
