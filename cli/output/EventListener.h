#pragma once
// The run's output writer: every event of a run, and every log record that
// passes the console logger's mask, is a call on the one process-wide writer.
#include "cli/CLILogger.h"
#include "cli/RateUnit.h"
#include "cli/TestResult.h"
#include "suite/Error.h"
#include "suite/Reading.h"
#include "suite/config/NetworkInfo.h"
#include "suite/config/PingDetails.h"
#include "suite/config/ServerEntry.h"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Avemo {
struct CpuUsageSample;
}

namespace Avemo::Kestrun {

// What the writers read from the command-line options and the application
// settings, taken once when the writer is made.
struct OutputSettings {
    std::string outputFormat;   // the user's output format; empty when none was given
    int progress = -1;          // -1 progress option not given, 0 no, 1 yes
    int maxTransferUpdates = 0;
    RateUnit rateUnit{RateUnit::Decimal, 1, RateUnit::Mega, 2};
    bool selectionDetails = false;
    bool stageTimestamps = false;
    bool deltaPerf = false;
    bool productName = true;    // the application settings' product-name flag: show the share URL
    bool outputHeader = false;  // CSV and TSV: a header row before the result row
};

class IEventListener : public Avemo::CLI::ILogRecordSink {
public:
    ~IEventListener() override = default;

    void onLog(int level, const std::string& file, const std::string& function, int line,
               const std::string& message) override = 0;
    virtual bool wantsSmoothedProgress() { return false; }
    virtual void setResultId(const std::string& id) = 0;
    virtual void onProgress(const Reading&) {}
    virtual void onStageComplete(const Reading& reading) = 0;
    virtual void onTestComplete(const TestResult& result) = 0;
    virtual void onError(const std::string& message, const Error& error) = 0;
    virtual void onTestStart(const std::string& /*remoteIp*/, const NetworkInfo&) {}
    virtual void onServerSelected(const ServerEntry& server, const boost::optional<PingDetails>& pingDetails,
                                  const std::string& isp) = 0;
    virtual void onServerList(const std::vector<ServerEntry>&) {}
    virtual void onResultPersisted(const std::string& /*resultId*/, const std::string& /*shareUrl*/) {}
    virtual void onTestDuration(int64_t /*seconds*/) {}
    virtual void onServerLatency(const ServerEntry&, int64_t /*latencyMicros*/) {}
    virtual void onServerFailed(const ServerEntry&, const Error&) {}
    virtual void onSelectionStart(int /*candidates*/) {}
    virtual void onSelectionComplete(const ServerEntry&, int64_t /*latencyMicros*/) {}
    virtual void onCpuUsage(const CpuUsageSample&) {}
};

// Result id, share URL and the server-list table, shared by every writer.
class BaseEventListener : public IEventListener {
public:
    explicit BaseEventListener(OutputSettings settings);

    void setResultId(const std::string& id) override;
    void onServerList(const std::vector<ServerEntry>& servers) override;
    void onResultPersisted(const std::string& resultId, const std::string& shareUrl) override;

    bool persisted() const { return m_persisted; }
    const std::string& resultId() const { return m_resultId; }
    const std::string& shareUrl() const { return m_shareUrl; }
    const OutputSettings& settings() const { return m_settings; }

    // Standard output unless a test points the writer elsewhere.
    void setOutputStream(std::ostream* out) { m_out = out; }

protected:
    std::ostream& out() const { return *m_out; }
    // Writes finished text in one unformatted write, so that writers on
    // different threads never share stream formatting state.
    void print(const std::string& text, bool flush = true) const;
    // Writes one log line under the console logger's lock, to the stream the
    // console logger uses for the level (this writer's output for standard
    // output), and flushes it.
    void writeLogLine(int level, const std::string& line) const;
    // "[local time with milliseconds] [level] message" as one log line, on
    // the console logger's stream for streamLevel.
    void writeTimestampedLogLine(int streamLevel, int level, const std::string& message) const;
    std::string levelName(int level) const;

private:
    OutputSettings m_settings;
    bool m_persisted = false;
    std::string m_resultId;
    std::string m_shareUrl;
    std::ostream* m_out;
};

// Keeps what a final report needs: the server, the ISP, the final readings
// and the servers of the running stage.
class PersistingOutputter : public BaseEventListener {
public:
    explicit PersistingOutputter(OutputSettings settings);

    void onProgress(const Reading& reading) override;
    void onStageComplete(const Reading& reading) override;
    void onServerSelected(const ServerEntry& server, const boost::optional<PingDetails>& pingDetails,
                          const std::string& isp) override;
    virtual std::string serverDisplayName() const;

    // The reading's own servers, else those kept for the running stage.
    boost::optional<std::vector<ServerEntry>> serversFor(const Reading& reading) const;

protected:
    ServerEntry m_server;
    std::string m_isp;
    Reading m_uploadReading;
    Reading m_downloadReading;
    Reading m_latencyReading;
    PingDetails m_pingDetails;
    boost::optional<std::vector<ServerEntry>> m_keptServers;
};

// The writer every event goes to; empty until createEventListener ran.
boost::shared_ptr<IEventListener> currentEventListener();

// Makes the writer for a format name and installs it process-wide; from then
// on log records go to it. formatName is the name to use when the user gave
// none and is overwritten with the name used. An unknown name logs
// "Invalid output format specified: %s" and the list of valid formats and
// returns an empty pointer: the caller then ends the process with status 1.
boost::shared_ptr<IEventListener> createEventListener(const OutputSettings& settings, std::string& formatName);

} // namespace Avemo::Kestrun
