/*
 * Builds probe payloads and matches ICMP errors from the socket error queue to them. probePayload
 * writes the four marker bytes, then the nonce least significant byte first, then one TTL byte.
 * parseProbeAnswer checks the echoed payload against the marker, the nonce and the TTL range. It
 * then scans the control messages for an IPv4 or IPv6 receive error of ICMP origin that is time
 * exceeded or unreachable. It returns the TTL, the reporting hop's address and the kind of answer.
 */
#include "testserver/ProbeAnswer.h"

#include <arpa/inet.h>
#include <cstring>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Avemo::TestServer {

namespace {

constexpr char kMarker[4] = {'K', 'T', 'R', 'C'};

// ICMP and ICMPv6 types of the two answers a probe can get.
constexpr uint8_t kIcmpUnreachable = 3;
constexpr uint8_t kIcmpTimeExceeded = 11;
constexpr uint8_t kIcmp6Unreachable = 1;
constexpr uint8_t kIcmp6TimeExceeded = 3;

std::optional<std::string> offenderText(const std::string& data)
{
    // The offender address follows the sock_extended_err in the control data. Its family is read
    // first to know which sockaddr size the data must hold.
    const size_t at = sizeof(sock_extended_err);
    if (data.size() < at + sizeof(sa_family_t))
        return std::nullopt;
    sa_family_t family;
    std::memcpy(&family, data.data() + at, sizeof(family));
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET && data.size() >= at + sizeof(sockaddr_in)) {
        sockaddr_in address;
        std::memcpy(&address, data.data() + at, sizeof(address));
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)))
            return std::string(text);
    } else if (family == AF_INET6 && data.size() >= at + sizeof(sockaddr_in6)) {
        sockaddr_in6 address;
        std::memcpy(&address, data.data() + at, sizeof(address));
        if (inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof(text)))
            return std::string(text);
    }
    return std::nullopt;
}

} // namespace

std::string probePayload(uint32_t nonce, int ttl)
{
    std::string payload(kMarker, sizeof(kMarker));
    for (int i = 0; i < 4; ++i)
        payload.push_back(static_cast<char>(nonce >> (8 * i)));
    // Only the low 8 bits of ttl are stored, so the parser reads back a value from 0 to 255.
    payload.push_back(static_cast<char>(ttl));
    return payload;
}

std::optional<ProbeAnswer> parseProbeAnswer(const std::vector<ControlMessage>& controls, std::string_view payload,
                                            uint32_t nonce, int maxTtl)
{
    if (payload.size() < kProbePayloadSize || payload.compare(0, 4, std::string_view(kMarker, 4)) != 0)
        return std::nullopt;
    uint32_t sentNonce = 0;
    for (int i = 0; i < 4; ++i)
        sentNonce |= uint32_t(static_cast<uint8_t>(payload[4 + i])) << (8 * i);
    const int ttl = static_cast<uint8_t>(payload[8]);
    // A different nonce means the echoed probe was not sent with this nonce; a TTL outside
    // 1..maxTtl is refused too.
    if (sentNonce != nonce || ttl < 1 || ttl > maxTtl)
        return std::nullopt;

    for (const ControlMessage& control : controls) {
        const bool v4 = control.level == SOL_IP && control.type == IP_RECVERR;
        const bool v6 = control.level == SOL_IPV6 && control.type == IPV6_RECVERR;
        if ((!v4 && !v6) || control.data.size() < sizeof(sock_extended_err))
            continue;
        sock_extended_err error;
        // Copying into a local struct avoids reading unaligned fields straight out of the control
        // data.
        std::memcpy(&error, control.data.data(), sizeof(error));
        std::optional<AnswerKind> kind;
        if (error.ee_origin == SO_EE_ORIGIN_ICMP) {
            if (error.ee_type == kIcmpTimeExceeded)
                kind = AnswerKind::TimeExceeded;
            else if (error.ee_type == kIcmpUnreachable)
                kind = AnswerKind::Unreachable;
        } else if (error.ee_origin == SO_EE_ORIGIN_ICMP6) {
            if (error.ee_type == kIcmp6TimeExceeded)
                kind = AnswerKind::TimeExceeded;
            else if (error.ee_type == kIcmp6Unreachable)
                kind = AnswerKind::Unreachable;
        }
        // Local errors (a message too large, no buffer) are no answer.
        if (!kind)
            continue;
        // An error whose offender address cannot be read is skipped, and the next control message
        // is tried.
        std::optional<std::string> hop = offenderText(control.data);
        if (!hop)
            continue;
        return ProbeAnswer{ttl, std::move(*hop), *kind};
    }
    return std::nullopt;
}

} // namespace Avemo::TestServer
