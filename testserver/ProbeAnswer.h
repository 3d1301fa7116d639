#pragma once
// What one entry of a probe socket's error queue says: which hop answered
// which probe, and how. The kernel hands back the probe's own payload with
// the ICMP answer (IP_RECVERR / IPV6_RECVERR), so answers are matched to
// probes by that payload, never by arrival order.
//
// Everything here is read from outside input (the ICMP messages of the
// network), so the parser takes plain bytes and checks every size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Avemo::TestServer {

// The payload of one probe: a fixed marker, the trace's nonce and the TTL.
inline constexpr size_t kProbePayloadSize = 9;
std::string probePayload(uint32_t nonce, int ttl);

// One control message of a recvmsg(MSG_ERRQUEUE) call.
struct ControlMessage {
    int level = 0;
    int type = 0;
    std::string data;
};

enum class AnswerKind {
    TimeExceeded, // a router on the way
    Unreachable,  // the end of the way: the destination itself, or a router that refuses
};

struct ProbeAnswer {
    int ttl = 0;
    std::string hop; // the answering node's address
    AnswerKind kind = AnswerKind::TimeExceeded;
};

// The answer to one of this trace's probes (same nonce, TTL 1..maxTtl), or
// nothing: another trace's payload, a local error, a truncated or foreign
// message.
std::optional<ProbeAnswer> parseProbeAnswer(const std::vector<ControlMessage>& controls, std::string_view payload,
                                            uint32_t nonce, int maxTtl);

} // namespace Avemo::TestServer
