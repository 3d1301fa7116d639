/*
 * Writes the console report for a person at a terminal. Download and upload progress draws one
 * line that starts with a carriage return and so overwrites itself, limited by the clock to one
 * draw per draw interval; a stage completion replaces it with a summary line that ends in a
 * newline. Each progress and completion call publishes a copy of its reading. A log record on any
 * thread can then wipe the line, write itself under the console logger's lock and redraw the line,
 * and an error can mark its stage FAILED. The server list taken from readings is shared under a
 * mutex and cleared after the download stage.
 */
#include "cli/output/HumanReadableOutputter.h"

#include "cli/LogRecordText.h"
#include "suite/PrintableText.h"
#include "suite/ScopedLock.h"
#include "suite/posix/SystemClock.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>

namespace Avemo::Kestrun {

namespace {

// Shared by every progress line of the process.
std::atomic<unsigned> g_spinner{0};

// The shared counter modulo 4 picks the character, so each drawn line advances the spinner one
// step, whichever stage draws it.
const char kSpinner[] = {'-', '\\', '|', '/'};

// Only types 2 to 4 name a stage; any other type gives the empty label, which onError takes as no
// stage to mark.
std::string stageLabel(uint32_t stageType)
{
    switch (stageType) {
    case 2: return "Latency";
    case 3: return "Download";
    case 4: return "Upload";
    default: return "";
    }
}

// The stage an engine error names by its code: the latency stage raises 0 to
// 2, the download stage 3, the upload stage 4.
std::string labelForErrorCode(int code)
{
    switch (code) {
    case 0:
    case 1:
    case 2: return "Latency";
    case 3: return "Download";
    case 4: return "Upload";
    default: return "";
    }
}

// The format takes the count, then the plural suffix: with "; %d additional server%s" a count of 1
// gives "; 1 additional server" and a count of 3 gives "; 3 additional servers".
std::string additionalServersNote(const char* format, int count)
{
    return (boost::format(format) % count % (count > 1 ? "s" : "")).str();
}

} // namespace

// Data volumes keep the rate unit's base but use an automatic prefix; a null clock falls back to
// the POSIX system clock.
HumanReadableOutputter::HumanReadableOutputter(OutputSettings settings, bool progressShown,
                                               boost::shared_ptr<ISystemClock> clock)
    : BaseEventListener(std::move(settings)),
      m_progressShown(progressShown),
      m_rateUnit(this->settings().rateUnit),
      m_dataUnit(this->settings().rateUnit.base(), 0, RateUnit::Automatic, 1),
      m_clock(clock ? std::move(clock) : boost::make_shared<Posix::SystemClock>())
{
}

std::string HumanReadableOutputter::alignmentPad(int base) const { return m_rateUnit.base() == base ? " " : ""; }

// The kept server list is updated before any branch, so failed and final lines refresh it too;
// failed wins over final, and only the live case is rate-limited and depends on progress being
// shown.
void HumanReadableOutputter::printProgressLine(const std::string& label, const Reading& reading, bool final,
                                               bool failed)
{
    // Whole percent, rounded down: progress 0.537 gives 53.
    const double percent = std::floor(reading.progress * 100.0);
    const std::string speed = formatSpeed(m_rateUnit, reading.bandwidth);

    int additional = 0;
    {
        std::lock_guard<std::mutex> guard(m_keptServersMutex);
        // A reading without a list keeps the last one, so the count survives readings that omit
        // it.
        if (reading.servers)
            m_keptServers = reading.servers;
        // A reading may carry an empty list (no connection recorded yet): that
        // is no additional server, never a count of -1.
        if (m_keptServers)
            additional = std::max(0, static_cast<int>(m_keptServers->size()) - 1);
    }

    if (failed) {
        // The 43 trailing blanks overwrite what is left of a longer live line.
        print((boost::format("\r%11s: FAILED %43s\n") % label % "").str());
        m_lineShowing = false;
        return;
    }
    if (final) {
        // With no additional servers, a single blank sits before the closing parenthesis.
        const std::string note = additional > 0 ? additionalServersNote("; %d additional server%s", additional) : " ";
        print((boost::format("\r%11s: %13s (data used: %s%s) %30s\n") % label % speed %
               formatVolume(m_dataUnit, reading.bytes) % note % "")
                  .str());
        m_lineShowing = false;
        return;
    }

    const int64_t now = m_clock->monotonicMicros();
    const int64_t last = m_lastDrawTime.load();
    // A last draw time of 0 means nothing has been drawn yet, so the first call draws. After a
    // draw at 1,000,000 µs, a call at 1,080,000 is skipped because 80,000 is not over the 100,000
    // interval, while one at 1,100,001 draws.
    if (!m_progressShown || (last >= 1 && now - last <= m_drawInterval))
        return;
    m_lastDrawTime = now;
    // One '=' per 5 percent plus the spinner character, left-aligned in 20 columns: 53 percent
    // gives ten '=' and then the spinner.
    const size_t bars = percent > 0 ? static_cast<size_t>(percent) / 5 : 0;
    const std::string bar = std::string(bars, '=') + kSpinner[g_spinner++ % 4];
    std::ostringstream line;
    line << "\r" << std::right << std::setw(11) << label << ": " << std::setw(13) << speed << " [" << std::left
         << std::setw(20) << bar << "] " << std::right << std::fixed << std::setprecision(0) << std::setw(2) << percent
         << "%  ";
    if (additional != 0)
        line << additionalServersNote(" - %d additional server%s", additional);
    // No newline: the next draw's carriage return overwrites this line, and m_lineShowing tells
    // log records and errors to wipe it first.
    print(line.str());
    m_lineShowing = true;
}

void HumanReadableOutputter::clearProgressLine()
{
    // Sixty blanks between two carriage returns wipe the line and leave the cursor at its start.
    print((boost::format("\r%60s\r") % "").str());
    m_lineShowing = false;
}

void HumanReadableOutputter::onProgress(const Reading& reading)
{
    // Latency readings draw nothing but are still published below, so an error during that stage
    // can name it.
    if (reading.stageType == 3 || reading.stageType == 4)
        printProgressLine(stageLabel(reading.stageType), reading, false, false);
    // A new immutable copy is swapped in atomically, so onLog and onError on other threads read
    // either the old reading or the new one, whole.
    boost::atomic_store(&m_lastReading, boost::shared_ptr<const Reading>(boost::make_shared<Reading>(reading)));
    m_lastReadingRunning = true;
}

void HumanReadableOutputter::onStageComplete(const Reading& reading)
{
    switch (reading.stageType) {
    case 2: {
        // Both values are divided by 1000 for the ms text: a latency of 12340 prints as 12.34.
        const float latency = static_cast<float>(reading.latency) / 1000.0f;
        const double jitter = static_cast<double>(reading.jitter) / 1000.0;
        std::ostringstream line;
        line << std::right << std::setw(11) << "Latency" << ": " << alignmentPad(RateUnit::Decimal) << std::fixed
             << std::setprecision(2) << std::setw(7) << latency << " ms" << "   (" << alignmentPad(RateUnit::Binary)
             << jitter << " ms jitter)\n";
        print(line.str());
        break;
    }
    case 3:
        printProgressLine("Download", reading, true, false);
        {
            std::lock_guard<std::mutex> guard(m_keptServersMutex);
            // Cleared after the download summary, so the upload's additional-server count comes
            // only from lists carried by upload readings.
            m_keptServers.reset();
        }
        break;
    case 4: printProgressLine("Upload", reading, true, false); break;
    default: break;
    }
    boost::atomic_store(&m_lastReading, boost::shared_ptr<const Reading>(boost::make_shared<Reading>(reading)));
    m_lastReadingRunning = false;
}

void HumanReadableOutputter::onTestComplete(const TestResult& result)
{
    // %6.1f pads the loss to six columns: 1.5 prints as "   1.5%".
    std::string text = result.packetLoss.isAvailable()
                           ? (boost::format("Packet Loss: %s%6.1f%%\n") % alignmentPad(RateUnit::Decimal) %
                              result.packetLoss.lossPercent)
                                 .str()
                           : "Packet Loss: Not available.\n";
    // The share URL is printed only when the product-name setting is on and a non-empty share URL
    // has been stored.
    if (settings().productName && !shareUrl().empty())
        text += " Result URL: " + shareUrl() + "\n";
    print(text);
}

void HumanReadableOutputter::onError(const std::string& message, const Error& error)
{
    // The failed stage is the one the error names. Without such a code it is
    // the stage of the last reading only while that stage was still running:
    // after a completion the last reading belongs to a stage that succeeded.
    const boost::shared_ptr<const Reading> last = boost::atomic_load(&m_lastReading);
    std::string label = labelForErrorCode(error.code());
    if (label.empty() && last && m_lastReadingRunning)
        label = stageLabel(last->stageType);

    // With no reading yet, a default Reading still gives a FAILED line, because that branch uses
    // only the label and the reading's server list. Without a stage, a showing progress line is
    // only wiped, so the error record starts on a clean line.
    if (!label.empty())
        printProgressLine(label, last ? *last : Reading(), false, true);
    else if (m_lineShowing)
        clearProgressLine();
    AVEMO_CLI_LOG(LogError, "%s", message.c_str());
}

void HumanReadableOutputter::onServerSelected(const ServerEntry& server, const boost::optional<PingDetails>&,
                                              const std::string& isp)
{
    // Server and ISP strings pass through printableText before they reach the terminal.
    print("     Server: " + printableText(server.sponsor) + " - " + printableText(server.name) +
          " (id = " + std::to_string(server.id) + ")\n" + "        ISP: " + printableText(isp) + "\n");
}

void HumanReadableOutputter::onServerLatency(const ServerEntry& server, int64_t latencyMicros)
{
    // A latency below 1 µs, such as 0, prints nothing; 23456 prints as 23.46 ms.
    if (!settings().selectionDetails || latencyMicros < 1)
        return;
    std::ostringstream line;
    line << std::fixed << "     " << std::right << std::setw(6) << server.id << ": " << std::setprecision(2)
         << std::setw(6) << static_cast<double>(latencyMicros) / 1000.0 << " ms; " << printableText(server.sponsor)
         << " - " << printableText(server.name) << "\n";
    print(line.str());
}

void HumanReadableOutputter::onServerFailed(const ServerEntry& server, const Error&)
{
    if (!settings().selectionDetails)
        return;
    std::ostringstream line;
    line << "     " << std::right << std::setw(6) << server.id << ": Failed; " << printableText(server.sponsor) << " - "
         << printableText(server.name) << "\n";
    print(line.str());
}

void HumanReadableOutputter::onSelectionStart(int)
{
    if (!settings().selectionDetails)
        return;
    print("Selecting server:\n");
}

void HumanReadableOutputter::onLog(int level, const std::string&, const std::string&, int, const std::string& message)
{
    // The progress line is wiped before the record, so the record never lands in the middle of it.
    if (m_lineShowing)
        clearProgressLine();
    // The console logger's lock is taken only when a CLI logger exists, keeping this record whole
    // next to that logger's own writes.
    std::optional<ScopedLock> guard;
    if (auto logger = Avemo::CLI::currentCLILogger())
        guard.emplace(logger->lock());
    writeLogLine(level, CLI::recordLines("[" + levelName(level) + "] ", message));
    // Another thread may have drawn a progress line meanwhile: put it back
    // under the record.
    const boost::shared_ptr<const Reading> last = boost::atomic_load(&m_lastReading);
    if (m_lineShowing && last)
        onProgress(*last);
}

} // namespace Avemo::Kestrun
