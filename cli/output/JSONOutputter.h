#pragma once
// The run as JSON on standard output: one pretty document, one compact
// document, or one compact line per event.
#include "cli/output/EventListener.h"
#include "suite/JsonTree.h"
#include "suite/SystemClock.h"

namespace Avemo::Kestrun {

class JSONOutputter : public PersistingOutputter {
public:
    // Pretty and Compact print only the log, error, server-list and result
    // events; Lines prints every event on a line of its own.
    enum Style : int { Pretty = 0, Compact = 1, Lines = 2 };
    static constexpr int64_t ProgressIntervalMicros = 100000;

    JSONOutputter(OutputSettings settings, int style,
                  boost::shared_ptr<ISystemClock> clock = boost::shared_ptr<ISystemClock>());

    void onLog(int level, const std::string& file, const std::string& function, int line,
               const std::string& message) override;
    void onProgress(const Reading& reading) override;
    void onStageComplete(const Reading& reading) override;
    void onTestComplete(const TestResult& result) override;
    void onError(const std::string& message, const Error& error) override;
    void onTestStart(const std::string& remoteIp, const NetworkInfo& network) override;
    void onServerList(const std::vector<ServerEntry>& servers) override;
    void onServerLatency(const ServerEntry& server, int64_t latencyMicros) override;
    void onServerFailed(const ServerEntry& server, const Error& error) override;
    void onSelectionComplete(const ServerEntry& server, int64_t latencyMicros) override;
    // JSON lines only: "timestamp" (the sample's), "cpuUsage", then "type".
    void onCpuUsage(const CpuUsageSample& sample) override;

    int style() const { return m_style; }

private:
    using Tree = JsonTree;

    std::string render(const Tree& tree) const;
    void emitJson(const Tree& tree);
    Tree latencyJson(const Reading& reading, bool final) const;
    Tree throughputJson(const Reading& reading, bool final) const;
    void addResultContext(Tree& tree) const;
    void addDeltaFigures(Tree& throughput, const Reading& reading);

    const int m_style;
    int64_t m_lastProgressTime = 0;
    const int64_t m_progressInterval = ProgressIntervalMicros;
    boost::shared_ptr<ISystemClock> m_clock;
    Tree m_selection;
    Reading m_previousProgress;
};

// The header every event but the error starts with: "type" (when not empty)
// and "timestamp".
JsonTree jsonEventHeader(const std::string& type);
// "id", and unless brief "host", "port", "name" (the sponsor), "location"
// (the server's name) and "country".
JsonTree serverJson(const ServerEntry& server, bool brief);
// "ping", "download", "upload" for the stage types 2 to 4, else empty.
std::string stageTypeName(uint32_t stageType);

} // namespace Avemo::Kestrun
