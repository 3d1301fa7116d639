#pragma once
// Everything one test suite runs with, as one copyable value. A run keeps
// the master copy in its EngineConfiguration; every running suite has its own.
#include "suite/BindSetting.h"
#include "suite/config/ServerEntry.h"
#include "suite/config/Settings.h"
#include "suite/config/Stage.h"
#include "suite/config/StageKinds.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace Avemo {
class EngineConfiguration;
}

namespace Avemo::Config {

class Suite {
public:
    static constexpr uint8_t DefaultProgressRate = 60; // progress reports per second

    // Defaults everywhere, no stages, no test servers, empty id.
    Suite();
    // As the default, with that one test server (one per selection candidate).
    explicit Suite(const ServerEntry& server);
    // From the records read out of a configuration document: stages latency,
    // then download and upload (upload first when the engine says so), one
    // default test server, a new random id.
    Suite(const EngineSettings& engine, const DynamicSettings& dynamic, const ServerSelectionSettings& selection,
          const Latency& latency, const PacketLoss& packetLoss, const Stage& upload, const Stage& download);
    // A suite's own copy: a new random id, and the selected servers as test
    // servers once selection has found any.
    explicit Suite(const EngineConfiguration& configuration);
    virtual ~Suite() = default;
    Suite(const Suite&) = default;
    Suite& operator=(const Suite&) = default;

    virtual EngineSettings& engineSettings() { return m_engineSettings; }
    virtual const EngineSettings& engineSettings() const { return m_engineSettings; }
    virtual void setEngineSettings(const EngineSettings& settings) { m_engineSettings = settings; }
    // The first test server; an empty entry when there is none.
    virtual const ServerEntry& testServer() const;
    virtual std::vector<ServerEntry>& testServers() { return m_testServers; }
    virtual const std::vector<ServerEntry>& testServers() const { return m_testServers; }
    virtual void setTestServer(const ServerEntry& server) { m_testServers.assign(1, server); }
    virtual void setTestServers(const std::vector<ServerEntry>& servers) { m_testServers = servers; }
    virtual ServerSelectionSettings& serverSelectionSettings() { return m_serverSelectionSettings; }
    virtual const ServerSelectionSettings& serverSelectionSettings() const { return m_serverSelectionSettings; }
    virtual void setServerSelectionSettings(const ServerSelectionSettings& settings)
    {
        m_serverSelectionSettings = settings;
    }
    virtual void addStage(const Stage& stage) { m_stages.push_back(stage); }
    virtual std::vector<Stage>& stages() { return m_stages; }
    virtual const std::vector<Stage>& stages() const { return m_stages; }
    virtual void setStages(const std::vector<Stage>& stages) { m_stages = stages; }
    virtual void setPacketLoss(const PacketLoss& packetLoss) { m_packetLoss = packetLoss; }
    virtual PacketLoss& packetLoss() { return m_packetLoss; }
    virtual const PacketLoss& packetLoss() const { return m_packetLoss; }
    virtual void setDynamicSettings(const DynamicSettings& settings) { m_dynamicSettings = settings; }
    virtual DynamicSettings& dynamicSettings() { return m_dynamicSettings; }
    virtual const DynamicSettings& dynamicSettings() const { return m_dynamicSettings; }

    const std::string& id() const { return m_id; }
    void setId(const std::string& id) { m_id = id; }
    const BindSetting& bindSetting() const { return m_bindSetting; }
    void setBindSetting(const BindSetting& setting) { m_bindSetting = setting; }
    bool isCommandRotationEnabled() const { return m_isCommandRotationEnabled; }
    void setCommandRotationEnabled(bool enabled) { m_isCommandRotationEnabled = enabled; }
    uint8_t progressRate() const { return m_progressRate; }
    // A rate of 0 is ignored: the old rate stays.
    void setProgressRate(uint8_t rate);
    // 1000000 / progressRate: 16666 at the default 60 per second.
    int64_t progressIntervalMicros() const { return 1000000 / m_progressRate; }
    // How often a connection hands its bytes to the stage's calculator and
    // the monitor refreshes it: the default rate's interval, or the progress
    // interval when that is shorter. A slower progress rate only thins what
    // the listener is shown; coarser reports would put seconds of bytes into
    // one speed sample and delay the end of a stage.
    int64_t measurementIntervalMicros() const
    {
        return std::min<int64_t>(progressIntervalMicros(), 1000000 / DefaultProgressRate);
    }
    // The flag of the first stage of that type; true when there is none.
    bool isClientPrimaryMeasureMethod(int32_t type) const;
    const LoadedLatencySettings& loadedLatencySettings() const { return m_loadedLatencySettings; }
    void setLoadedLatencySettings(const LoadedLatencySettings& settings) { m_loadedLatencySettings = settings; }

private:
    EngineSettings m_engineSettings;
    DynamicSettings m_dynamicSettings;
    ServerSelectionSettings m_serverSelectionSettings;
    PacketLoss m_packetLoss;
    std::vector<Stage> m_stages;
    BindSetting m_bindSetting;
    std::vector<ServerEntry> m_testServers;
    std::string m_id;
    bool m_isCommandRotationEnabled = false;
    uint8_t m_progressRate = DefaultProgressRate;
    LoadedLatencySettings m_loadedLatencySettings;
};

} // namespace Avemo::Config
