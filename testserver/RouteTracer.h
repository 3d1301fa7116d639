#pragma once
// A real traceroute from the server's host, without privileges: UDP probes
// with a rising TTL on a socket that receives ICMP answers through its
// error queue (IP_RECVERR / IPV6_RECVERR). Each answer is matched to its
// probe by the payload the kernel returns with it, so a late answer still
// lands on its own hop. The trace ends at the destination's answer (or a
// router's "unreachable"), after the last hop, or when its time is up.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Avemo::TestServer {

struct TraceLimits {
    int maxHops = 30;
    int64_t totalMicros = 2000000;  // the client waits 3 s for the reply
    int64_t hopWaitMicros = 250000; // for one probe's answer before the next
};

struct TraceResult {
    bool ok = false;
    std::string error;             // why no trace was made, when not ok
    std::string address;           // the destination as probed
    std::vector<std::string> hops; // one per probe sent: the answering address, or "*"
    bool reached = false;          // the destination (or an unreachable) answered
};

TraceResult traceRoute(const std::string& host, const std::atomic<bool>& stopping,
                       const TraceLimits& limits = TraceLimits());

// "TRACEROUTE host [CONFIG text]" without the command word: the host and
// the configuration text (everything after "CONFIG ", as sent).
struct TraceRequest {
    std::string host;
    std::string config;
};
// Nothing when there is no host, or when a word other than CONFIG follows it.
bool parseTraceRequest(const std::string& arguments, TraceRequest& request);

} // namespace Avemo::TestServer
