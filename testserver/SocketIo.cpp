/*
 * Blocking-socket helpers shared by the listeners and connections: a full-write loop, text forms
 * of socket addresses and host:port pairs, receive and send time-outs, and an abortive close. None
 * keeps state; each works on a descriptor or address the caller owns.
 */
#include "testserver/SocketIo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <chrono>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <thread>

namespace Avemo::TestServer {

bool sendAll(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL makes a vanished peer give an error here instead of raising SIGPIPE.
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero return counts as failure too, so the loop cannot spin without progress; a send
        // that hits SO_SNDTIMEO returns -1 and ends here.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string addressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        return text;
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
        } else {
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        }
        return text;
    }
    return "unknown";
}

int addressPort(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return 0;
}

std::string hostPortText(const std::string& host, int port)
{
    // Any colon marks an IPv6 literal, which needs brackets: ("::1", 80) gives "[::1]:80".
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

void setTimeouts(int fd, int64_t millis)
{
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs; 0 gives an all-zero timeval, which for these options
    // means no time-out.
    tv.tv_sec = static_cast<time_t>(millis / 1000);
    tv.tv_usec = static_cast<suseconds_t>((millis % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void armReset(int fd)
{
    // Polls every millisecond, at most 2000 times, and stops early when the ioctl fails or the
    // send queue is empty.
    for (int waited = 0; waited < 2000; ++waited) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    linger option{};
    option.l_onoff = 1;
    // Linger on with a zero time makes close() abort the connection with a reset.
    option.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

} // namespace Avemo::TestServer
