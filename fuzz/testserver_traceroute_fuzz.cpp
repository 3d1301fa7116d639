// Feeds arbitrary bytes to the test server's traceroute parsers: the
// TRACEROUTE arguments a client sends, and the entries of the probe
// socket's error queue (the ICMP answers of the network, as the kernel
// hands them over). Neither may crash, and an answer they accept must name
// one of the trace's own probes.
#include "testserver/ProbeAnswer.h"
#include "testserver/RouteTracer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <netinet/in.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    Avemo::TestServer::TraceRequest request;
    if (Avemo::TestServer::parseTraceRequest(bytes, request)) {
        if (request.host.empty() || request.host.find(' ') != std::string::npos)
            std::abort();
        if (request.host.size() + request.config.size() > bytes.size())
            std::abort();
    }

    // Layout: nonce (4), TTL limit (1), then control messages as
    // [level selector, type selector, length, data...], then the payload.
    if (size < 5)
        return 0;
    const uint32_t nonce = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                           uint32_t(data[3]) << 24;
    const int maxTtl = data[4] % 40;
    size_t at = 5;
    std::vector<Avemo::TestServer::ControlMessage> controls;
    while (at + 3 <= size && controls.size() < 4) {
        Avemo::TestServer::ControlMessage control;
        control.level = data[at] % 2 ? SOL_IP : SOL_IPV6;
        control.type = data[at + 1] % 2 ? IP_RECVERR : IPV6_RECVERR;
        const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
        control.data = bytes.substr(at + 3, length);
        controls.push_back(control);
        at += 3 + length;
    }
    const std::string payload = bytes.substr(at);
    const auto answer = Avemo::TestServer::parseProbeAnswer(controls, payload, nonce, maxTtl);
    if (answer && (answer->ttl < 1 || answer->ttl > maxTtl || answer->hop.empty()))
        std::abort();
    // A payload of the trace's own always names its TTL.
    const auto own = Avemo::TestServer::parseProbeAnswer(controls, Avemo::TestServer::probePayload(nonce, 1), nonce, 1);
    if (own && own->ttl != 1)
        std::abort();
    return 0;
}
