#pragma once
// What server selection tells its owner as it goes. Every operation does
// nothing unless overridden. The calls come on the thread that runs the
// selection.
#include "suite/Error.h"
#include "suite/config/ServerEntry.h"
#include "suite/config/ServerSelectionResult.h"

#include <cstdint>

namespace Avemo {

class EngineConfiguration;

class IServerSelectionListener {
public:
    virtual ~IServerSelectionListener() = default;

    // A candidate is about to be measured (its concurrency permit is taken).
    virtual void onServerStart(const ServerEntry&) {}
    // A candidate's latency as measured, without the server's adjustment.
    virtual void onServerLatency(const ServerEntry&, int64_t /*latencyMicros*/) {}
    virtual void onServerFailed(const ServerEntry&, const Error&) {}
    // Once, after the candidates are chosen and before any is measured.
    virtual void onSelectionStart(int /*candidateCount*/) {}
    // At least one candidate answered; the configuration holds the result.
    virtual void onSelectionComplete(EngineConfiguration*) {}
    virtual void onSelectionFailed() {}
    // No candidate answered.
    virtual void onSelectionFailed(const ServerSelectionResult&) { onSelectionFailed(); }
};

} // namespace Avemo
