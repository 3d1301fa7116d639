#include "cli/ServerSelectionListener.h"

#include "cli/FatalError.h"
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
    if (!m_writer || !configuration)
        return;
    const ServerSelectionResult& result = configuration->serverSelectionResult();
    if (result.closestServers.empty())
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

void ServerSelectionListener::onSelectionFailed(const ServerSelectionResult&) { onSelectionFailed(); }

} // namespace Avemo::Kestrun
