#pragma once
// One candidate's latency measurement during server selection.
#include "suite/Error.h"
#include "suite/JsonSerializable.h"
#include "suite/config/NetworkInfo.h"
#include "suite/config/ServerEntry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Avemo {

class PingDetails : public JsonSerializable {
public:
    ServerEntry server;
    double latency = 0;         // milliseconds, the server's adjustment included
    double jitter = 0;          // milliseconds
    NetworkInfo networkInfo;
    std::string remoteIp;
    std::vector<double> pings;  // milliseconds, in the order measured
    bool success = false;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
    std::string build;
    Error error;

    JsonTree toJson() const override;
};

// Ranking order: a success before a failure, then the smaller latency.
// Equal latencies are unordered, so a stable sort keeps their earlier order.
bool pingDetailsBefore(const PingDetails& a, const PingDetails& b);
bool pingDetailsNotBefore(const PingDetails& a, const PingDetails& b);

// Stable sort by pingDetailsBefore.
void rankPingDetails(std::vector<PingDetails>& details);

} // namespace Avemo
