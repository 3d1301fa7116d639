/*
 * Serializes one candidate's ping result to JSON, writing only the fields that carry data. Also
 * defines the order that server selection ranks candidates by.
 */
#include "suite/config/PingDetails.h"

#include "suite/InterfaceInfo.h"

#include <boost/format.hpp>

#include <algorithm>

namespace Avemo {

namespace {
// Milliseconds as a number with three decimals.
JsonValue millis(double value) { return JsonValue::number((boost::format("%.3f") % value).str()); }
} // namespace

JsonTree PingDetails::toJson() const
{
    JsonTree tree;
    tree.put("server", server.id);
    // A latency of zero leaves both latency and jitter out of the JSON.
    if (latency > 0) {
        tree.put("latency", millis(latency));
        tree.put("jitter", millis(jitter));
    }
    if (!remoteIp.empty())
        tree.put("remoteIp", remoteIp);
    if (!networkInfo.internalIp.empty())
        tree.put("internalIp", networkInfo.internalIp);
    if (!networkInfo.externalIp.empty())
        tree.put("externalIp", networkInfo.externalIp);
    if (!networkInfo.interfaceName.empty()) {
        tree.put("interface", networkInfo.interfaceName);
        // isVpn is judged from the interface name alone.
        tree.put("isVpn", isVpnInterface(networkInfo.interfaceName));
    }
    tree.put("success", success);
    // A major of 0 is treated as no reported version, so the serverVersion object is left out.
    if (major != 0) {
        JsonTree version;
        version.put("major", major);
        version.put("minor", minor);
        version.put("patch", patch);
        version.put("build", build);
        tree.add_child("serverVersion", version);
    }
    if (!pings.empty()) {
        JsonTree array;
        // Children with empty keys make the property tree write a JSON array.
        for (double ping : pings)
            array.push_back({"", JsonTree(millis(ping))});
        tree.add_child("pings", array);
    }
    // The error code and message appear only for a failed ping.
    if (!success) {
        tree.put("error.errorCode", error.subcode());
        tree.put("error.message", error.message());
    }
    return tree;
}

bool pingDetailsBefore(const PingDetails& a, const PingDetails& b)
{
    // Example: a success at 40 ms and a failure at 5 ms put the success first, whatever the
    // latencies.
    if (a.success != b.success)
        return a.success;
    // Two successes, or two failures, are ordered by latency alone.
    return a.latency < b.latency;
}

// Also true when both rank equal. For example, two successes at 12 ms each give true.
bool pingDetailsNotBefore(const PingDetails& a, const PingDetails& b) { return !pingDetailsBefore(a, b); }

void rankPingDetails(std::vector<PingDetails>& details)
{
    // With a stable sort, candidates of equal rank keep their order in the vector.
    std::stable_sort(details.begin(), details.end(), pingDetailsBefore);
}

} // namespace Avemo
