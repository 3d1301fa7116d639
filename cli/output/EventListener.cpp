/*
 * Holds the shared base of the output formats and the factory that picks one of them by name.
 * BaseEventListener keeps the settings, result id and share URL, and writes to its output stream,
 * std::cout unless changed, or for log lines to the logger's stream. PersistingOutputter stores
 * the selected server and the latency, download and upload readings as stages complete, and keeps
 * the latest server list seen in progress readings. createEventListener builds a listener and, on
 * success, publishes it in the process-wide slot and as the log record sink; currentEventListener
 * reads that slot.
 */
#include "cli/output/EventListener.h"

#include "cli/LogRecordText.h"
#include "cli/output/CSVTSVOutputter.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/JSONOutputter.h"
#include "cli/output/NanoOutputter.h"
#include "cli/output/StandardOutput.h"
#include "suite/PrintableText.h"
#include "suite/ScopedLock.h"
#include "suite/posix/SystemClock.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <sstream>
#include <unistd.h>

namespace Avemo::Kestrun {

namespace {

// Process-wide and never freed: engine threads may still deliver events while
// the process exits.
boost::shared_ptr<IEventListener>* const g_listener = new boost::shared_ptr<IEventListener>();

// The header and each server row share this format, so the columns line up: ID right-aligned in 6,
// then name and location left-aligned in 30 and 20. Longer texts are not cut and push the later
// columns along.
const char* const kServerRowFormat = "%6d  %-30s %-20s %s";

} // namespace

BaseEventListener::BaseEventListener(OutputSettings settings) : m_settings(std::move(settings)), m_out(&std::cout) {}

void BaseEventListener::setResultId(const std::string& id)
{
    m_resultId = id;
    // Only ASCII bytes are lowered, so "AB12" becomes "ab12" and the bytes of a multibyte UTF-8
    // character stay as they are; the cast to unsigned char keeps tolower from getting a negative
    // value.
    std::transform(m_resultId.begin(), m_resultId.end(), m_resultId.begin(), [](unsigned char c) {
        return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
    });
}

void BaseEventListener::onResultPersisted(const std::string& resultId, const std::string& shareUrl)
{
    m_persisted = true;
    // Stored as given, without the lowering that setResultId applies.
    m_resultId = resultId;
    m_shareUrl = shareUrl;
}

void BaseEventListener::print(const std::string& text, bool flush) const
{
    writeOutput(*m_out, text, flush);
}

void BaseEventListener::onServerList(const std::vector<ServerEntry>& servers)
{
    std::ostringstream table;
    table << "Closest servers:\n\n";
    table << boost::format(kServerRowFormat) % "ID" % "Name" % "Location" % "Country" << "\n";
    table << std::string(78, '=') << "\n";
    for (const ServerEntry& server : servers)
        table << boost::format(kServerRowFormat) % server.id % printableText(server.sponsor) %
                     printableText(server.name) % printableText(server.country)
              << "\n";
    print(table.str());
}

std::string BaseEventListener::levelName(int level) const
{
    if (auto logger = Avemo::CLI::currentCLILogger())
        return logger->levelToString(level);
    // With no logger installed, every level is named "unknown".
    return "unknown";
}

void BaseEventListener::writeLogLine(int level, const std::string& line) const
{
    std::ostream& console = Avemo::CLI::CLILogger::streamForLevel(level);
    // A level whose console stream is std::cout is written to this listener's out() instead, so a
    // replaced output stream receives it too.
    std::ostream& stream = &console == &std::cout ? out() : console;
    std::optional<ScopedLock> guard;
    // The logger's lock is held for the write when a logger exists; without one, nothing is
    // locked.
    if (auto logger = Avemo::CLI::currentCLILogger())
        guard.emplace(logger->lock());
    writeOutput(stream, line, true);
}

void BaseEventListener::writeTimestampedLogLine(int streamLevel, int level, const std::string& message) const
{
    // The prefix is "[local time] [level] ", handed with the message to recordLines.
    writeLogLine(streamLevel, CLI::recordLines(
                                  "[" + Posix::SystemClock().formatLocalTime(true) + "] [" + levelName(level) + "] ", message));
}

PersistingOutputter::PersistingOutputter(OutputSettings settings) : BaseEventListener(std::move(settings)) {}

void PersistingOutputter::onProgress(const Reading& reading)
{
    // Only a reading that carries a list replaces the kept one.
    if (reading.servers)
        m_keptServers = reading.servers;
}

void PersistingOutputter::onStageComplete(const Reading& reading)
{
    // Every completed stage drops the kept list; stage types 2, 3 and 4 store latency, download
    // and upload, and any other type stores nothing.
    m_keptServers.reset();
    switch (reading.stageType) {
    case 2: m_latencyReading = reading; break;
    case 3: m_downloadReading = reading; break;
    case 4: m_uploadReading = reading; break;
    default: break;
    }
}

void PersistingOutputter::onServerSelected(const ServerEntry& server, const boost::optional<PingDetails>& pingDetails,
                                           const std::string& isp)
{
    m_server = server;
    m_isp = isp;
    // Without ping details, the previously stored ones stay.
    if (pingDetails)
        m_pingDetails = *pingDetails;
}

std::string PersistingOutputter::serverDisplayName() const
{
    return (boost::format("%s - %s") % m_server.sponsor % m_server.name).str();
}

boost::optional<std::vector<ServerEntry>> PersistingOutputter::serversFor(const Reading& reading) const
{
    // The reading's own list wins; otherwise the one kept from progress readings.
    return reading.servers ? reading.servers : m_keptServers;
}

boost::shared_ptr<IEventListener> currentEventListener() { return *g_listener; }

boost::shared_ptr<IEventListener> createEventListener(const OutputSettings& settings, std::string& formatName)
{
    // A format in the settings overrides the name passed in, and the caller sees the chosen name
    // through the reference.
    if (!settings.outputFormat.empty())
        formatName = settings.outputFormat;
    int progress = settings.progress;

    boost::shared_ptr<IEventListener> listener;
    if (formatName == "humanreadable" || formatName == "human-readable") {
        if (progress == -1)
            progress = isatty(STDOUT_FILENO) ? 1 : 0;
        listener = boost::make_shared<HumanReadableOutputter>(settings, progress != 0);
    } else if (formatName == "legacy") {
        // Progress lines only when asked for: never by default, not even on a terminal.
        auto nano = boost::make_shared<NanoOutputter>(settings);
        nano->setProgress(progress > 0);
        nano->setMaxUpdates(settings.maxTransferUpdates);
        listener = nano;
    } else if (formatName == "csv" || formatName == "tsv") {
        listener = boost::make_shared<CSVTSVOutputter>(settings, formatName == "tsv");
    } else if (formatName == "json") {
        // json with progress asked for is written as lines, otherwise compact.
        listener = boost::make_shared<JSONOutputter>(settings, progress > 0 ? JSONOutputter::Lines
                                                                            : JSONOutputter::Compact);
    } else if (formatName == "jsonl") {
        listener = boost::make_shared<JSONOutputter>(settings, JSONOutputter::Lines);
    } else if (formatName == "json-pretty") {
        listener = boost::make_shared<JSONOutputter>(settings, JSONOutputter::Pretty);
    } else {
        AVEMO_CLI_LOG(LogError, "Invalid output format specified: %s", echoText(formatName).c_str());
        AVEMO_CLI_LOG(LogError, "Valid output formats: legacy, human-readable, csv, tsv, json, jsonl, json-pretty.");
        // An unknown format returns an empty pointer, leaving the published listener and the log
        // sink as they were.
        return listener;
    }

    *g_listener = listener;
    Avemo::CLI::setLogRecordSink(listener);
    return listener;
}

} // namespace Avemo::Kestrun
