#pragma once
// The outcome of server selection: the servers that answered, best first,
// and every candidate's measurement.
#include "suite/JsonSerializable.h"
#include "suite/config/PingDetails.h"
#include "suite/config/ServerEntry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Avemo {

class ServerSelectionResult : public JsonSerializable {
public:
    std::vector<ServerEntry> closestServers;
    std::vector<PingDetails> pingDetails; // successful ones first, then by latency
    std::string timestamp;                // UTC "%Y-%m-%dT%H:%M:%SZ" of the start
    int64_t elapsed = 0;                  // milliseconds
    // The listed servers beyond the candidate limit (serverCount of each
    // kind, sponsored or not), never measured: a failed selection names them,
    // since one of them may well have worked. Not part of the record.
    std::vector<ServerEntry> untried;
    unsigned candidateLimit = 0;

    JsonTree toJson() const override;
};

} // namespace Avemo
