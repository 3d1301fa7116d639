#pragma once
// The terse "legacy" format: a key, a colon and a raw value per line for the
// selected server and each result, and colon-separated transfer lines for
// download and upload, at most a configured number of them per test.
#include "cli/output/EventListener.h"
#include "suite/SystemClock.h"

#include <atomic>

namespace Avemo::Kestrun {

class NanoOutputter : public BaseEventListener {
public:
    // The clock gives the monotonic time that spaces the transfer lines; the
    // system clock when none is given.
    explicit NanoOutputter(OutputSettings settings,
                           boost::shared_ptr<ISystemClock> clock = boost::shared_ptr<ISystemClock>());

    // Transfer lines on standard output; without them they are info records.
    void setProgress(bool progressLines) { m_progressLines = progressLines; }
    // With a test duration, spaces the transfer lines so that at most this
    // many fit in it; 0 leaves them unspaced.
    void setMaxUpdates(int maxUpdates) { m_maxUpdates = maxUpdates; }

    void onLog(int level, const std::string& file, const std::string& function, int line,
               const std::string& message) override;
    void onProgress(const Reading& reading) override;
    void onStageComplete(const Reading& reading) override;
    void onTestComplete(const TestResult& result) override;
    void onError(const std::string& message, const Error& error) override;
    void onServerSelected(const ServerEntry& server, const boost::optional<PingDetails>& pingDetails,
                          const std::string& isp) override;
    void onResultPersisted(const std::string& resultId, const std::string& shareUrl) override;
    void onTestDuration(int64_t seconds) override;
    void onServerLatency(const ServerEntry& server, int64_t latencyMicros) override;
    void onServerFailed(const ServerEntry& server, const Error& error) override;
    void onSelectionStart(int candidates) override;

private:
    void printTransferLine(const char* label, const Reading& reading, bool final);

    // Shared by download and upload. Progress and completion of one stage
    // arrive one at a time (under the stage's lock); the next stage's threads
    // start after the completion.
    std::atomic<int64_t> m_lastLineTime{0};
    std::atomic<int64_t> m_lineInterval{0};
    bool m_progressLines = false;
    boost::shared_ptr<ISystemClock> m_clock;
    int m_maxUpdates = 0;
    // The last reading a transfer line reported; a new reading after each
    // stage, so a stage's first line carries its whole byte count.
    Reading m_previous;
};

} // namespace Avemo::Kestrun
