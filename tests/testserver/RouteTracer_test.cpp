// The test server's traceroute parsers: the TRACEROUTE arguments, and the
// error-queue entries that carry the network's ICMP answers.
#include "testserver/ProbeAnswer.h"
#include "testserver/RouteTracer.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>

namespace {

using namespace Avemo::TestServer;

// Each case is the text after the command word; a refused case checks only the return value, since
// the request's fields are compared just when parsing succeeds. The config is kept as sent after
// CONFIG, inner double spaces included, while a second word other than CONFIG, or CONFIGURE, is
// refused.
TEST(TraceRequest, HostAndTheConfigurationTextAsSent)
{
    struct Case {
        const char* arguments;
        bool ok;
        const char* host;
        const char* config;
    } cases[] = {
        {" 10.0.0.1", true, "10.0.0.1", ""},
        {" host CONFIG -q 1  -w 2", true, "host", "-q 1  -w 2"},
        {" host CONFIG", true, "host", ""},
        {" host   CONFIG x", true, "host", "x"},
        {"", false, "", ""},
        {"   ", false, "", ""},
        {" host extra", false, "", ""},
        {" host CONFIGURE x", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        TraceRequest request;
        ASSERT_EQ(parseTraceRequest(c.arguments, request), c.ok);
        if (c.ok) {
            EXPECT_EQ(request.host, c.host);
            EXPECT_EQ(request.config, c.config);
        }
    }
}

// Builds an error-queue control message as the kernel delivers it: a sock_extended_err followed by
// the offending node's address, with cut trailing bytes removed to make a truncated entry.
ControlMessage icmpAnswer(int family, uint8_t origin, uint8_t type, const char* address, size_t cut = 0)
{
    sock_extended_err error{};
    error.ee_origin = origin;
    error.ee_type = type;
    std::string data(reinterpret_cast<const char*>(&error), sizeof(error));
    if (family == AF_INET) {
        sockaddr_in offender{};
        offender.sin_family = AF_INET;
        inet_pton(AF_INET, address, &offender.sin_addr);
        data.append(reinterpret_cast<const char*>(&offender), sizeof(offender));
    } else {
        sockaddr_in6 offender{};
        offender.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &offender.sin6_addr);
        data.append(reinterpret_cast<const char*>(&offender), sizeof(offender));
    }
    // With cut 4 the IPv6 case loses the last four bytes of its sockaddr_in6, so the offender no
    // longer fits in full.
    data.resize(data.size() - cut);
    // The level and type follow the family, so an IPv6 answer is only seen under SOL_IPV6 with
    // IPV6_RECVERR.
    return family == AF_INET ? ControlMessage{SOL_IP, IP_RECVERR, data} : ControlMessage{SOL_IPV6, IPV6_RECVERR, data};
}

// An accepted answer takes its ttl from the echoed probe payload, its hop from the offender
// address, and its kind from the ICMP type: 11 over IPv4 gives TimeExceeded, ICMPv6 type 1 gives
// Unreachable.
TEST(ProbeAnswer, OnlyThisTracesProbesAnsweredByTheNetwork)
{
    const uint32_t nonce = 0xC0FFEE01;
    const auto routerV4 = icmpAnswer(AF_INET, SO_EE_ORIGIN_ICMP, 11, "10.215.1.2");
    const auto targetV6 = icmpAnswer(AF_INET6, SO_EE_ORIGIN_ICMP6, 1, "fd15:3::2");

    const auto hop = parseProbeAnswer({routerV4}, probePayload(nonce, 1), nonce, 30);
    ASSERT_TRUE(hop);
    EXPECT_EQ(hop->ttl, 1);
    EXPECT_EQ(hop->hop, "10.215.1.2");
    EXPECT_EQ(hop->kind, AnswerKind::TimeExceeded);

    const auto end = parseProbeAnswer({targetV6}, probePayload(nonce, 3), nonce, 30);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->ttl, 3);
    EXPECT_EQ(end->hop, "fd15:3::2");
    EXPECT_EQ(end->kind, AnswerKind::Unreachable);

    // Each entry differs from the accepted router answer in one point only: the nonce, TTL 31 over
    // the limit of 30, TTL 0, an 8-byte payload, local origin, ICMP type 12, a cut offender, or no
    // control message.
    struct Refused {
        const char* name;
        std::vector<ControlMessage> controls;
        std::string payload;
    } refused[] = {
        {"another trace's probe", {routerV4}, probePayload(nonce + 1, 1)},
        {"a TTL beyond the limit", {routerV4}, probePayload(nonce, 31)},
        {"TTL 0", {routerV4}, probePayload(nonce, 0)},
        {"a short payload", {routerV4}, probePayload(nonce, 1).substr(0, 8)},
        {"a local error", {icmpAnswer(AF_INET, SO_EE_ORIGIN_LOCAL, 0, "10.215.1.2")}, probePayload(nonce, 1)},
        {"another ICMP type", {icmpAnswer(AF_INET, SO_EE_ORIGIN_ICMP, 12, "10.215.1.2")}, probePayload(nonce, 1)},
        {"a cut offender", {icmpAnswer(AF_INET6, SO_EE_ORIGIN_ICMP6, 3, "fd15:1::2", 4)}, probePayload(nonce, 1)},
        {"no control message", {}, probePayload(nonce, 1)},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(parseProbeAnswer(r.controls, r.payload, nonce, 30));
    }
}

} // namespace
