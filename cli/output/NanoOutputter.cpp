/*
 * Prints the terse key-and-value lines: onServerSelected, onStageComplete and onTestComplete print
 * result lines, and the selection callbacks print only when selectionDetails is set. Download and
 * upload progress and their final readings go through printTransferLine, which prints a
 * colon-separated line or, without progress lines, an info record. It keeps m_previous, the last
 * reported reading, so each line shows bytes and seconds since the one before; every stage
 * completion and the test completion reset it. Lines are spaced on the injected monotonic clock by
 * m_lineInterval, which onTestDuration derives from m_maxUpdates.
 */
#include "cli/output/NanoOutputter.h"

#include "suite/Logger.h"
#include "suite/PrintableText.h"
#include "suite/posix/SystemClock.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <cmath>

namespace Avemo::Kestrun {

// A null clock is replaced here, so m_clock is never null when printTransferLine reads it.
NanoOutputter::NanoOutputter(OutputSettings settings, boost::shared_ptr<ISystemClock> clock)
    : BaseEventListener(std::move(settings)),
      m_clock(clock ? std::move(clock) : boost::make_shared<Posix::SystemClock>())
{
}

void NanoOutputter::printTransferLine(const char* label, const Reading& reading, bool final)
{
    // Floored, so a progress of 0.996 prints 99 and only a full 1.0 prints 100.
    const double percent = std::floor(reading.progress * 100.0);
    const int64_t now = m_clock->monotonicMicros();
    if (!final) {
        const int64_t last = m_lastLineTime.load();
        // Progress lines with no new bytes, or within the interval of the last line, are dropped;
        // last is 0 until a line has been printed, so the first one always passes. With 15 seconds
        // and 10 updates the interval is 1,500,000 µs, and a reading 1.2 s after the last line is
        // dropped. Final readings are never dropped.
        if (reading.bytes == m_previous.bytes || (last >= 1 && now - last <= m_lineInterval.load()))
            return;
    }
    // Set before the count check, so a reading swallowed by the switch to a new count still spaces
    // the next line.
    m_lastLineTime = now;
    // A delta is taken between two readings of one count. The upload's
    // figure may go from the client's count to the server's (whose count
    // began later) within a stage: the companion is then the previous
    // count's reading; without one, the new count starts the deltas afresh.
    const bool started = m_previous.bytes > 0 || m_previous.elapsed > 0;
    const Reading* same = &reading;
    // A changed measuredBy means reading and m_previous come from different counts and cannot be
    // subtracted directly.
    if (started && reading.measuredBy != m_previous.measuredBy) {
        if (reading.companion && reading.companion->measuredBy == m_previous.measuredBy) {
            same = reading.companion.get();
        } else if (!final) {
            // The new count's first reading becomes the baseline and nothing prints.
            m_previous = reading;
            return;
        } else {
            // Subtracting m_previous from itself gives 0 bytes and 0 seconds, so the final line
            // shows no delta and a rate of 0.
            same = &m_previous;
        }
    }
    // Bytes come from the reading of the same count, but speed from the new reading: previous
    // 4,000,000 and same 6,500,000 give 2,500,000.
    const double deltaBytes = static_cast<double>(same->bytes - m_previous.bytes);
    const double speed = static_cast<double>(reading.bandwidth);

    if (settings().deltaPerf) {
        // Elapsed values are divided by a million, so 750000 becomes 0.75.
        const double deltaSeconds = static_cast<double>(same->elapsed - m_previous.elapsed) / 1000000.0;
        // The final reading may follow the last progress line with no time
        // between them: no rate then, rather than nan or inf.
        const double rate = deltaSeconds != 0.0 ? deltaBytes / deltaSeconds : 0.0;
        // For example "Download:42%:1250000:2500000:3333333:0.75": label, percent, speed, delta
        // bytes, rate and seconds.
        if (m_progressLines)
            print((boost::format("%s:%.0f%%:%.0f:%.0f:%.0f:%.2f\n") % label % percent % speed % deltaBytes % rate %
                   deltaSeconds)
                      .str());
        else
            AVEMO_LOG(LogInfo, "%s test: Received %.0f bytes\t%.0f%% complete\t%.0f bytes/sec\t%.0f bytes/sec in the last %.2fs",
                      label, deltaBytes, percent, speed, rate, deltaSeconds);
    } else if (m_progressLines) {
        print((boost::format("%s:%.0f%%:%.0f:%.0f\n") % label % percent % speed % deltaBytes).str());
    } else {
        AVEMO_LOG(LogInfo, "%s test: Received %.0f bytes\t%.0f%% complete\t%.0f bytes/sec avg", label, deltaBytes,
                  percent, speed);
    }
    // The new reading, not the companion, becomes the baseline, so the next delta is taken on the
    // new count.
    m_previous = reading;
}

void NanoOutputter::onLog(int level, const std::string&, const std::string&, int, const std::string& message)
{
    writeTimestampedLogLine(level, level, message);
}

void NanoOutputter::onProgress(const Reading& reading)
{
    // Stage type 3 prints as Download and 4 as Upload; other stages have no transfer lines.
    if (reading.stageType == 3)
        printTransferLine("Download", reading, false);
    else if (reading.stageType == 4)
        printTransferLine("Upload", reading, false);
}

void NanoOutputter::onStageComplete(const Reading& reading)
{
    switch (reading.stageType) {
    case 2:
        // Integer division for latency and float division for jitter: 12345 prints 12 and 1234
        // prints 1.23.
        print((boost::format("latency: %d\njitter: %.2f\n") % (reading.latency / 1000) %
               (static_cast<float>(reading.jitter) / 1000.0f))
                  .str());
        break;
    case 3:
        // The final transfer line comes before the summary line of the stage.
        printTransferLine("Download", reading, true);
        print((boost::format("download: %d\n") % bytesPerSecondToKbps(reading.bandwidth)).str());
        break;
    case 4:
        printTransferLine("Upload", reading, true);
        print((boost::format("upload: %d\n") % bytesPerSecondToKbps(reading.bandwidth)).str());
        break;
    default: break;
    }
    // Reset after every stage, even one that printed nothing, so the next stage's started is false
    // and its first line carries its whole count.
    m_previous = Reading();
}

void NanoOutputter::onTestComplete(const TestResult& result)
{
    if (result.packetLoss.isAvailable())
        print((boost::format("packet loss: %.2f%%\n") % result.packetLoss.lossPercent).str());
    m_previous = Reading();
}

void NanoOutputter::onError(const std::string& message, const Error&)
{
    AVEMO_CLI_LOG(LogError, "%s", message.c_str());
}

void NanoOutputter::onServerSelected(const ServerEntry& server, const boost::optional<PingDetails>&,
                                     const std::string& isp)
{
    print((boost::format("serverid: %d\nisp: %s\n") % server.id % printableText(isp)).str());
}

void NanoOutputter::onResultPersisted(const std::string&, const std::string& shareUrl)
{
    if (settings().productName)
        print("shareUrl: " + shareUrl + "\n");
}

void NanoOutputter::onTestDuration(int64_t seconds)
{
    // A zero m_maxUpdates keeps the old interval instead of dividing by zero; 15 seconds and 30
    // updates give 500000 µs.
    if (m_maxUpdates != 0)
        m_lineInterval = seconds * 1000000 / m_maxUpdates;
}

void NanoOutputter::onServerLatency(const ServerEntry& server, int64_t latencyMicros)
{
    // Latencies under one microsecond print nothing.
    if (!settings().selectionDetails || latencyMicros < 1)
        return;
    // The microseconds are divided by 1000, so 1234 prints as 1.23 ms.
    print((boost::format("selection result: %d; %s; %s: %.2f ms\n") % server.id % printableText(server.sponsor) %
           printableText(server.name) %
           (static_cast<double>(latencyMicros) / 1000.0))
              .str());
}

void NanoOutputter::onServerFailed(const ServerEntry& server, const Error&)
{
    if (!settings().selectionDetails)
        return;
    print((boost::format("selection result: %d; %s; %s: selection failed\n") % server.id %
           printableText(server.sponsor) % printableText(server.name))
              .str());
}

void NanoOutputter::onSelectionStart(int candidates)
{
    if (!settings().selectionDetails)
        return;
    print((boost::format("Finding best server from %d options:\n") % candidates).str());
}

} // namespace Avemo::Kestrun
