/*
 * Resolves the host, opens an unprivileged UDP socket with the receive-error option, and sends one
 * probe per TTL, each to its own port, with a payload naming the trace's nonce and TTL.
 * Trace::drain empties the socket's error queue between probes and while waiting, turning each
 * matching answer into a hop address and noting the lowest TTL that came back unreachable. The
 * loop and drain share Trace's hops and reachedAt: a slot is pushed as "*" after its probe is
 * sent. The trace stops at an unreachable answer, the hop limit, the deadline, a stop request or a
 * failed send.
 */
#include "testserver/RouteTracer.h"

#include "testserver/Clock.h"
#include "testserver/ProbeAnswer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace Avemo::TestServer {

namespace {

constexpr int kBasePort = 33434; // the traditional probe ports, one per TTL

class ProbeSocket {
public:
    explicit ProbeSocket(int family) : m_fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~ProbeSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

struct Trace {
    int fd;
    uint32_t nonce;
    int maxHops;
    std::vector<std::string> hops;
    // 0 while no unreachable answer has arrived; otherwise the lowest TTL that brought one.
    int reachedAt = 0; // the TTL whose probe met the end of the way

    // Reads every queued answer. Reading the queue also clears the socket
    // error that each ICMP answer raises, which would otherwise fail the
    // next send.
    void drain()
    {
        for (;;) {
            char payload[64];
            char control[512];
            iovec io{payload, sizeof(payload)};
            msghdr message{};
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            const ssize_t n = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (n < 0)
                return;
            std::vector<ControlMessage> controls;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                // The data length of a control message is its cmsg_len minus the header, or 0 when
                // the length is too short to hold any data.
                const size_t length = c->cmsg_len > CMSG_LEN(0) ? c->cmsg_len - CMSG_LEN(0) : 0;
                controls.push_back({c->cmsg_level, c->cmsg_type,
                                    std::string(reinterpret_cast<const char*>(CMSG_DATA(c)), length)});
            }
            const size_t got = std::min(static_cast<size_t>(n), sizeof(payload));
            const auto answer = parseProbeAnswer(controls, std::string_view(payload, got), nonce, maxHops);
            // Answers whose TTL has no slot in hops yet are dropped; parseProbeAnswer already
            // limits the TTL to 1..maxHops.
            if (!answer || static_cast<size_t>(answer->ttl) > hops.size())
                continue;
            std::string& hop = hops[static_cast<size_t>(answer->ttl - 1)];
            // The first address that answers a hop is kept.
            if (hop == "*")
                hop = answer->hop;
            // The lowest unreachable TTL wins, so a late answer from an earlier hop can still
            // shorten the trace.
            if (answer->kind == AnswerKind::Unreachable && (reachedAt == 0 || answer->ttl < reachedAt))
                reachedAt = answer->ttl;
        }
    }

    bool answered(int ttl) const { return hops[static_cast<size_t>(ttl - 1)] != "*"; }
};

int64_t millisUntil(int64_t deadline)
{
    const int64_t left = deadline - monotonicMicros();
    // Rounds up, so 1500 µs left gives 2 ms, and poll never waits 0 while time remains.
    return left <= 0 ? 0 : (left + 999) / 1000;
}

} // namespace

TraceResult traceRoute(const std::string& host, const std::atomic<bool>& stopping, const TraceLimits& limits)
{
    TraceResult result;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // hints sets no family, so the first result is used whether it is IPv4 or IPv6.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        result.error = "cannot resolve " + host;
        return result;
    }
    sockaddr_storage destination{};
    const socklen_t destinationLength = found->ai_addrlen;
    std::memcpy(&destination, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof(destination)));
    const int family = found->ai_family;
    ::freeaddrinfo(found);
    if (family != AF_INET && family != AF_INET6) {
        result.error = "cannot trace to " + host;
        return result;
    }

    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(destination).sin_addr)
                                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(destination).sin6_addr);
    ::inet_ntop(family, raw, text, sizeof(text));
    result.address = text;

    ProbeSocket probe(family);
    const int on = 1;
    const int level = family == AF_INET ? SOL_IP : SOL_IPV6;
    if (probe.fd() < 0 || ::setsockopt(probe.fd(), level, family == AF_INET ? IP_RECVERR : IPV6_RECVERR, &on,
                                       sizeof(on)) != 0) {
        result.error = std::string("cannot make a probe socket: ") + std::strerror(errno);
        return result;
    }

    // A random nonce for each trace lets parseProbeAnswer ignore payloads that are not from this
    // trace's probes.
    Trace trace{probe.fd(), std::random_device()(), limits.maxHops, {}};
    const int64_t deadline = monotonicMicros() + limits.totalMicros;
    for (int ttl = 1; ttl <= limits.maxHops && !stopping.load(); ++ttl) {
        trace.drain();
        // This is checked after the drain, so an unreachable answer from an earlier hop ends the
        // trace before another probe goes out.
        if (trace.reachedAt != 0 || monotonicMicros() >= deadline)
            break;
        const int option = family == AF_INET ? IP_TTL : IPV6_UNICAST_HOPS;
        ::setsockopt(probe.fd(), level, option, &ttl, sizeof(ttl));
        // The probe port rises with the TTL: TTL 1 goes to port 33434 and TTL 3 to 33436.
        const uint16_t port = htons(static_cast<uint16_t>(kBasePort + ttl - 1));
        if (family == AF_INET)
            reinterpret_cast<sockaddr_in&>(destination).sin_port = port;
        else
            reinterpret_cast<sockaddr_in6&>(destination).sin6_port = port;
        const std::string payload = probePayload(trace.nonce, ttl);
        auto send = [&] {
            return ::sendto(probe.fd(), payload.data(), payload.size(), 0,
                            reinterpret_cast<const sockaddr*>(&destination), destinationLength);
        };
        ssize_t sent = send();
        if (sent < 0) {
            // An answer that came in since the drain fails one send with its
            // error; the next one goes through.
            trace.drain();
            sent = send();
        }
        if (sent < 0) {
            // A failure before any slot exists is an error; a later failure ends the trace with
            // the hops found so far.
            if (trace.hops.empty()) {
                result.error = "cannot send probes to " + result.address + ": " + std::strerror(errno);
                return result;
            }
            break;
        }
        trace.hops.push_back("*");
        // The wait for one hop never runs past the trace's total deadline.
        const int64_t hopDeadline = std::min(deadline, monotonicMicros() + limits.hopWaitMicros);
        while (!trace.answered(ttl) && trace.reachedAt == 0 && !stopping.load()) {
            const int64_t wait = std::min<int64_t>(millisUntil(hopDeadline), 20); // sees a stop within 20 ms
            if (millisUntil(hopDeadline) == 0)
                break;
            // Queued error-queue entries show up on the socket as POLLERR.
            pollfd watch{probe.fd(), POLLERR, 0};
            if (::poll(&watch, 1, static_cast<int>(wait)) > 0)
                trace.drain();
        }
    }
    // A last drain picks up answers that arrived after the final wait.
    trace.drain();
    // Trims the probes sent past the end: reaching the destination at TTL 5 with 7 slots leaves 5.
    // reachedAt never exceeds hops.size(), because drain only records answers that have a slot.
    if (trace.reachedAt != 0)
        trace.hops.resize(static_cast<size_t>(trace.reachedAt));
    result.hops = std::move(trace.hops);
    result.reached = trace.reachedAt != 0;
    result.ok = true;
    return result;
}

bool parseTraceRequest(const std::string& arguments, TraceRequest& request)
{
    // Leading blanks are skipped, and the host ends at the next blank. For example, "  gw  CONFIG
    // a b" gives host "gw" and config "a b".
    const size_t start = arguments.find_first_not_of(' ');
    if (start == std::string::npos)
        return false;
    const size_t hostEnd = arguments.find(' ', start);
    request.host = arguments.substr(start, hostEnd == std::string::npos ? std::string::npos : hostEnd - start);
    request.config.clear();
    if (hostEnd == std::string::npos)
        return true;
    const size_t next = arguments.find_first_not_of(' ', hostEnd);
    if (next == std::string::npos)
        return true;
    static const std::string kConfig = "CONFIG";
    // CONFIG is matched case-sensitively and must be followed by a space or the end. "CONFIGX" and
    // "config" fail, and a bare "CONFIG" gives an empty config.
    if (arguments.compare(next, kConfig.size(), kConfig) != 0)
        return false;
    const size_t after = next + kConfig.size();
    if (after == arguments.size())
        return true;
    if (arguments[after] != ' ')
        return false;
    // Everything after that single space is kept as sent, including inner and trailing blanks.
    request.config = arguments.substr(after + 1);
    return true;
}

} // namespace Avemo::TestServer
