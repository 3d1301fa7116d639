#include "cli/ServerSelectionListener.h"

#include "cli/FatalError.h"
#include "suite/Logger.h"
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
    if (!configuration)
        return;
    const ServerSelectionResult& result = configuration->serverSelectionResult();
    // The run goes on without them: worth a warning, not an error.
    logFailures(result, LogWarning);
    if (!m_writer || result.closestServers.empty())
        return;
    // Milliseconds with the adjustment included, truncated to microseconds.
    const int64_t micros =
        result.pingDetails.empty() ? 0 : static_cast<int64_t>(result.pingDetails.front().latency * 1000.0);
    m_writer->onSelectionComplete(result.closestServers.front(), micros);
}

void ServerSelectionListener::onSelectionFailed()
{
    CLI::fatalError("NoServers", "Failed to find a working test server.", "Server Selection");
}

void ServerSelectionListener::onSelectionFailed(const ServerSelectionResult& result)
{
    logFailures(result, LogError);
    onSelectionFailed();
}

std::string ServerSelectionListener::failureText(const ServerEntry& server, const Error& error)
{
    std::string label;
    for (const std::string* part : {&server.sponsor, &server.name})
        if (!part->empty())
            label += (label.empty() ? "" : " - ") + *part;
    std::string text = "server " + std::to_string(server.id);
    if (!label.empty())
        text += ", " + label;
    text += " (" + server.host + ":" + std::to_string(server.port) + "): ";
    const std::string why = error.describe();
    return text + (why.empty() ? "failed without a reason" : why);
}

void ServerSelectionListener::logFailures(const ServerSelectionResult& result, int level)
{
    size_t failed = 0;
    for (const PingDetails& details : result.pingDetails)
        failed += details.success ? 0 : 1;
    size_t listed = 0;
    for (const PingDetails& details : result.pingDetails) {
        if (details.success)
            continue;
        if (listed == ListedFailures)
            AVEMO_LOG(level, "Server Selection - %zu more servers failed as well", failed - ListedFailures);
        const std::string text = failureText(details.server, details.error);
        AVEMO_LOG(listed < ListedFailures ? level : LogInfo, "Server Selection - %s", text.c_str());
        ++listed;
    }
}

} // namespace Avemo::Kestrun
