#pragma once
// The console report for a person at a terminal: the selected server, a live
// progress line for download and upload that rewrites itself in place, one
// summary line per stage, the packet loss and the share URL.
#include "cli/output/EventListener.h"
#include "suite/SystemClock.h"

#include <atomic>
#include <mutex>

namespace Avemo::Kestrun {

class HumanReadableOutputter : public BaseEventListener {
public:
    static constexpr int64_t DrawIntervalMicros = 100000;

    // The clock gives the monotonic time that limits redraws; the system
    // clock when none is given.
    HumanReadableOutputter(OutputSettings settings, bool progressShown,
                           boost::shared_ptr<ISystemClock> clock = boost::shared_ptr<ISystemClock>());

    void onLog(int level, const std::string& file, const std::string& function, int line,
               const std::string& message) override;
    bool wantsSmoothedProgress() override { return true; }
    void onProgress(const Reading& reading) override;
    void onStageComplete(const Reading& reading) override;
    void onTestComplete(const TestResult& result) override;
    void onError(const std::string& message, const Error& error) override;
    void onServerSelected(const ServerEntry& server, const boost::optional<PingDetails>& pingDetails,
                          const std::string& isp) override;
    void onServerLatency(const ServerEntry& server, int64_t latencyMicros) override;
    void onServerFailed(const ServerEntry& server, const Error& error) override;
    void onSelectionStart(int candidates) override;

    // One blank when the rate unit's base is the given one: lines up the
    // numbers of decimal and binary units.
    std::string alignmentPad(int base) const;

private:
    void printProgressLine(const std::string& label, const Reading& reading, bool final, bool failed);
    void clearProgressLine();

    std::atomic<int64_t> m_lastDrawTime{0};
    const int64_t m_drawInterval = DrawIntervalMicros;
    const bool m_progressShown;
    const RateUnit m_rateUnit;
    const RateUnit m_dataUnit;
    boost::shared_ptr<ISystemClock> m_clock;
    // Replaced by progress and completion calls, read by log records on any thread.
    boost::shared_ptr<const Reading> m_lastReading;
    // True when m_lastReading came from a running stage, not from its completion.
    std::atomic<bool> m_lastReadingRunning{false};
    std::atomic<bool> m_lineShowing{false};
    // Also read when a log record redraws the line from another thread.
    std::mutex m_keptServersMutex;
    boost::optional<std::vector<ServerEntry>> m_keptServers;
};

} // namespace Avemo::Kestrun
