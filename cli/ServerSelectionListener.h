#pragma once
// Turns the engine's server-selection events into output-writer events, and
// ends the run when no candidate answered.
#include "cli/output/EventListener.h"
#include "suite/IServerSelectionListener.h"

#include <boost/shared_ptr.hpp>

namespace Avemo::Kestrun {

class ServerSelectionListener : public Avemo::IServerSelectionListener {
public:
    explicit ServerSelectionListener(boost::shared_ptr<IEventListener> writer) : m_writer(std::move(writer)) {}

    void onServerLatency(const ServerEntry& server, int64_t latencyMicros) override;
    void onServerFailed(const ServerEntry& server, const Error& error) override;
    void onSelectionStart(int candidateCount) override;
    void onSelectionComplete(EngineConfiguration* configuration) override;
    void onSelectionFailed() override;
    void onSelectionFailed(const ServerSelectionResult& result) override;

private:
    boost::shared_ptr<IEventListener> m_writer;
};

} // namespace Avemo::Kestrun
