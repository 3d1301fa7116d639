#pragma once
// What every connection of one server shares: its settings, the log, the
// upload and packet-loss books, the prepared payload and the stop flag.
#include "testserver/EventLog.h"
#include "testserver/LossRegistry.h"
#include "testserver/PreparedPayload.h"
#include "testserver/ServerConfig.h"
#include "testserver/UploadLedger.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Avemo::TestServer {

struct ServerContext {
    explicit ServerContext(const ServerConfig& settings);

    // One line on standard error, unless --quiet.
    void note(const std::string& text);

    const ServerConfig config;
    EventLog log;
    UploadLedger uploads;
    LossRegistry loss;
    const PreparedPayload payload;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> nextConnectionId{1};

private:
    std::mutex m_consoleMutex;
};

} // namespace Avemo::TestServer
