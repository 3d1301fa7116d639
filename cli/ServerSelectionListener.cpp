/*
 * Forwards the engine's server-selection events to the output writer, when there is one, and
 * writes log records about failed and untried candidates. On completion, failures are logged as
 * warnings and untried servers at info level, and then the writer gets the first closest server
 * with a latency. On failure, both kinds of record are logged at error level before the
 * fatal-error path runs. The record texts come from static helpers, so building them needs no
 * instance.
 */
#include "cli/ServerSelectionListener.h"

#include "cli/FatalError.h"
#include "suite/HostPort.h"
#include "suite/Logger.h"
#include "suite/PrintableText.h"
#include "suite/config/EngineConfiguration.h"

namespace Avemo::Kestrun {

void ServerSelectionListener::onServerLatency(const ServerEntry& server, int64_t latencyMicros)
{
    if (m_writer)
        m_writer->onServerLatency(server, latencyMicros);
}

void ServerSelectionListener::onServerFailed(const ServerEntry& server, const Error& error)
{
    if (m_writer)
        m_writer->onServerFailed(server, error);
}

void ServerSelectionListener::onSelectionStart(int candidateCount)
{
    if (m_writer)
        m_writer->onSelectionStart(candidateCount);
}

void ServerSelectionListener::onSelectionComplete(EngineConfiguration* configuration)
{
    // A null configuration has no result to read, so neither logs nor a writer event follow.
    if (!configuration)
        return;
    const ServerSelectionResult& result = configuration->serverSelectionResult();
    // The run goes on without them: worth a warning, not an error.
    logFailures(result, LogWarning);
    logUntried(result, LogInfo);
    // Without a writer or a closest server, the log records above are still written; only the
    // completion event is skipped.
    if (!m_writer || result.closestServers.empty())
        return;
    // Milliseconds with the adjustment included, truncated to microseconds.
    const int64_t micros =
        result.pingDetails.empty() ? 0 : static_cast<int64_t>(result.pingDetails.front().latency * 1000.0);
    m_writer->onSelectionComplete(result.closestServers.front(), micros);
}

void ServerSelectionListener::onSelectionFailed()
{
    // Both overloads end here: the one taking a result logs first and then calls this one, so
    // every selection failure goes out through the same fatal error.
    CLI::fatalError("NoServers", "Failed to find a working test server.", "Server Selection");
}

void ServerSelectionListener::onSelectionFailed(const ServerSelectionResult& result)
{
    logFailures(result, LogError);
    // One of those never tried may have worked: the user must learn that
    // the list was not exhausted.
    logUntried(result, LogError);
    // Called last, because the logs above must be written before the run ends.
    onSelectionFailed();
}

std::string ServerSelectionListener::failureText(const ServerEntry& server, const Error& error)
{
    std::string label;
    // Sponsor and name are joined with " - ", and an empty one is skipped: "A" and "" give "A",
    // "A" and "B" give "A - B", and two empty parts drop the ", label" part entirely.
    for (const std::string* part : {&server.sponsor, &server.name})
        if (!part->empty())
            label += (label.empty() ? "" : " - ") + *part;
    std::string text = "server " + std::to_string(server.id);
    if (!label.empty())
        text += ", " + label;
    text += " (" + HostPort::text(server.host, server.port) + "): ";
    const std::string why = error.describe();
    // An error that describes itself as empty still yields readable text.
    return text + (why.empty() ? "failed without a reason" : why);
}

void ServerSelectionListener::logFailures(const ServerSelectionResult& result, int level)
{
    // Failures are counted first, so the summary record can state how many remain before the
    // remainder is listed.
    size_t failed = 0;
    for (const PingDetails& details : result.pingDetails)
        failed += details.success ? 0 : 1;
    size_t listed = 0;
    for (const PingDetails& details : result.pingDetails) {
        if (details.success)
            continue;
        // Fires exactly once, just before the failure that comes after the first ListedFailures.
        // With 13 failures and a limit of 10, there are 10 records at the given level, then "3
        // more servers failed as well" at that level, then 3 records at info level.
        if (listed == ListedFailures)
            AVEMO_LOG(level, "Server Selection - %zu more servers failed as well", failed - ListedFailures);
        const std::string text = failureText(details.server, details.error);
        AVEMO_LOG(listed < ListedFailures ? level : LogInfo, "Server Selection - %s", text.c_str());
        ++listed;
    }
}

std::string ServerSelectionListener::untriedText(const ServerSelectionResult& result)
{
    const size_t count = result.untried.size();
    if (count == 0)
        return {};
    // The same candidateLimit is printed for both the sponsored count and the other count.
    std::string text = std::to_string(count) + (count == 1 ? " server" : " servers") + " not tried (at most " +
                       std::to_string(result.candidateLimit) + " sponsored and " +
                       std::to_string(result.candidateLimit) + " other servers are measured): ";
    // With 12 untried servers, the first 10 HOST:PORT texts are listed (each passed through
    // echoText) and " and 2 more" is added.
    for (size_t i = 0; i < count && i < ListedFailures; ++i)
        text += (i ? ", " : "") + echoText(HostPort::text(result.untried[i].host, result.untried[i].port));
    if (count > ListedFailures)
        text += " and " + std::to_string(count - ListedFailures) + " more";
    return text;
}

void ServerSelectionListener::logUntried(const ServerSelectionResult& result, int level)
{
    const std::string text = untriedText(result);
    // An empty text means every listed server was a candidate, so no record is written.
    if (!text.empty())
        AVEMO_LOG(level, "Server Selection - %s", text.c_str());
}

} // namespace Avemo::Kestrun
