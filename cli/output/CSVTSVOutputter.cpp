/*
 * Turns a finished run into one CSV or TSV row of raw figures, and a server list into rows.
 * PersistingOutputter supplies the readings stored at each stage's end. escapeField makes outside
 * text safe for one field, and row joins fields that are already escaped. Log records are written
 * with a timestamp, on the stream chosen for LogError.
 */
#include "cli/output/CSVTSVOutputter.h"

#include "suite/PrintableText.h"

#include <locale>
#include <sstream>

namespace Avemo::Kestrun {

namespace {

// The stream's default floating-point form: up to six significant digits, no
// trailing zeros (12 and 12.345), with a decimal point whatever the locale.
std::string plainNumber(double value)
{
    std::ostringstream text;
    // The classic locale keeps the decimal point a '.' whatever the global locale is.
    text.imbue(std::locale::classic());
    text << value;
    return text.str();
}

} // namespace

CSVTSVOutputter::CSVTSVOutputter(OutputSettings settings, bool tabSeparated)
    : PersistingOutputter(std::move(settings)), m_tabSeparated(tabSeparated)
{
}

std::string CSVTSVOutputter::escapeField(const std::string& text) const
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (m_tabSeparated)
            escaped += (c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
        else if (c == '"')
            escaped += "\"\"";
        else
            escaped += c;
    }
    // The rows often go straight to a terminal. A line break or tab inside a
    // quoted CSV field is data; any other control character is not.
    return printableText(escaped, LineBreaks::Kept);
}

std::string CSVTSVOutputter::row(const std::vector<std::string>& fields) const
{
    const std::string separator = m_tabSeparated ? "\t" : "\",\"";
    // CSV: fields a and b give "a","b" followed by a line end; no fields at all give a single
    // empty quoted field.
    std::string line = m_tabSeparated ? "" : "\"";
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += separator;
        line += fields[i];
    }
    line += m_tabSeparated ? "\n" : "\"\n";
    return line;
}

std::string CSVTSVOutputter::serverDisplayName() const
{
    return escapeField(PersistingOutputter::serverDisplayName());
}

void CSVTSVOutputter::onLog(int level, const std::string&, const std::string&, int, const std::string& message)
{
    writeTimestampedLogLine(LogError, level, message);
}

void CSVTSVOutputter::onTestComplete(const TestResult& result)
{
    std::string text;
    if (settings().outputHeader)
        text += row({"server name", "server id", "latency", "jitter", "packet loss", "download", "upload",
                     "download bytes", "upload bytes", settings().productName ? "share url" : "result id",
                     "download server count"});
    const auto& servers = m_downloadReading.servers;
    // A missing or empty server list counts as one server.
    const size_t serverCount = servers && !servers->empty() ? servers->size() : 1;
    text += row({serverDisplayName(), std::to_string(m_server.id),
                 plainNumber(static_cast<double>(m_latencyReading.latency) / 1000.0),
                 plainNumber(static_cast<double>(m_latencyReading.jitter) / 1000.0),
                 result.packetLoss.isAvailable() ? plainNumber(result.packetLoss.lossPercent) : "N/A",
                 std::to_string(m_downloadReading.bandwidth), std::to_string(m_uploadReading.bandwidth),
                 std::to_string(m_downloadReading.bytes), std::to_string(m_uploadReading.bytes),
                 escapeField(settings().productName ? shareUrl() : resultId()), std::to_string(serverCount)});
    print(text);
}

void CSVTSVOutputter::onError(const std::string& message, const Error&)
{
    // Errors give a log line only; no row is written.
    AVEMO_CLI_LOG(LogError, "Test failed to complete: %s", message.c_str());
}

void CSVTSVOutputter::onServerList(const std::vector<ServerEntry>& servers)
{
    // The header row is written here whatever outputHeader says.
    std::string text = row({"ID", "Name", "Location", "Country", "Host"});
    for (const ServerEntry& server : servers)
        text += row({std::to_string(server.id), escapeField(server.sponsor), escapeField(server.name),
                     escapeField(server.country), escapeField(server.host)});
    print(text);
}

} // namespace Avemo::Kestrun
