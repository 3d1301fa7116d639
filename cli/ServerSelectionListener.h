#pragma once
// Turns the engine's server-selection events into output-writer events, and
// ends the run when no candidate answered.
//
// Every candidate that failed says why, once, in a log record that names it:
// at error level just before the run ends for want of a server, at warning
// level when another candidate was chosen and the run goes on. Only the
// first few are listed at those levels, so that a long server list that is
// all down does not flood the terminal; the rest are counted there and
// listed at info level. The listed servers beyond the candidate limit are
// never measured; one record says how many and which (the first few), at
// error level when the run ends for want of a server, else at info level.
#include "cli/output/EventListener.h"
#include "suite/IServerSelectionListener.h"

#include <boost/shared_ptr.hpp>
#include <string>

namespace Avemo::Kestrun {

class ServerSelectionListener : public Avemo::IServerSelectionListener {
public:
    // How many failed candidates are listed at the level of the outcome.
    static constexpr size_t ListedFailures = 10;

    explicit ServerSelectionListener(boost::shared_ptr<IEventListener> writer) : m_writer(std::move(writer)) {}

    void onServerLatency(const ServerEntry& server, int64_t latencyMicros) override;
    void onServerFailed(const ServerEntry& server, const Error& error) override;
    void onSelectionStart(int candidateCount) override;
    void onSelectionComplete(EngineConfiguration* configuration) override;
    void onSelectionFailed() override;
    void onSelectionFailed(const ServerSelectionResult& result) override;

    // "server ID, SPONSOR - NAME (HOST:PORT): " and what the error says.
    static std::string failureText(const ServerEntry& server, const Error& error);
    // "N servers not tried (at most L sponsored and L other servers are
    // measured): HOST:PORT, ..." with the first ListedFailures of them; empty
    // when every listed server was a candidate.
    static std::string untriedText(const ServerSelectionResult& result);

private:
    // One record per failed candidate of the result, in candidate order.
    static void logFailures(const ServerSelectionResult& result, int level);
    static void logUntried(const ServerSelectionResult& result, int level);

    boost::shared_ptr<IEventListener> m_writer;
};

} // namespace Avemo::Kestrun
