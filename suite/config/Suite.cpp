/*
 * Builds suite configurations from settings records, from one server, or from a run's
 * EngineConfiguration, and answers lookups over their stages and test servers. The configuration
 * constructor copies the master suite, then gives the copy its own id and the selected servers.
 */
#include "suite/config/Suite.h"

#include "suite/Uuid.h"
#include "suite/config/EngineConfiguration.h"

namespace Avemo::Config {

Suite::Suite() = default;

Suite::Suite(const ServerEntry& server) { m_testServers.push_back(server); }

Suite::Suite(const EngineSettings& engine, const DynamicSettings& dynamic, const ServerSelectionSettings& selection,
             const Latency& latency, const PacketLoss& packetLoss, const Stage& upload, const Stage& download)
    : m_engineSettings(engine),
      m_dynamicSettings(dynamic),
      m_serverSelectionSettings(selection),
      m_packetLoss(packetLoss),
      m_testServers(1),
      m_id(generateUuid())
{
    // Latency always comes first; the engine flag only swaps download and upload.
    m_stages.push_back(latency);
    if (engine.isUploadFirst) {
        m_stages.push_back(upload);
        m_stages.push_back(download);
    } else {
        m_stages.push_back(download);
        m_stages.push_back(upload);
    }
}

Suite::Suite(const EngineConfiguration& configuration) : Suite(configuration.suite())
{
    // Replaces the id copied from the master, so each running suite's copy has its own.
    m_id = generateUuid();
    const std::vector<ServerEntry>& closest = configuration.serverSelectionResult().closestServers;
    if (!closest.empty())
        m_testServers = closest;
}

const ServerEntry& Suite::testServer() const
{
    // Allocated once and never destroyed, so the returned reference stays valid even during
    // program exit.
    static const ServerEntry* const none = new ServerEntry();
    return m_testServers.empty() ? *none : m_testServers.front();
}

void Suite::setProgressRate(uint8_t rate)
{
    if (rate != 0)
        m_progressRate = rate;
}

bool Suite::isClientPrimaryMeasureMethod(int32_t type) const
{
    // Only the first stage of the type counts, and any non-zero flag reads as true.
    for (const Stage& stage : m_stages)
        if (stage.type == type)
            return stage.isClientPrimaryMeasureMethod != 0;
    return true;
}

} // namespace Avemo::Config
