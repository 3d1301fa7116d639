#pragma once
// The kernel's count of what a request's peer acknowledged over the TCP
// connections that libcurl opens and closes for the request: the request's
// transfer thread tells it of each socket made and hands it each socket to
// close; any thread reads the total meanwhile. A socket closed with bytes
// still unacknowledged belongs to a transfer given up, and is reset, so that
// what it still held never goes out after the count ended.
#include "suite/Threading.h"
#include "suite/http/HttpClient.h"

#include <boost/shared_ptr.hpp>

#include <array>
#include <cstdint>

namespace Avemo::Http {

class AcknowledgedByteCount : public IAcknowledgedBytes {
public:
    AcknowledgedByteCount();

    // Payload bytes acknowledged on the closed sockets and, read now, on the
    // open ones (never the handshake); -1 once the kernel could not say.
    int64_t total() override;

    // A socket of the request was made (it has not connected yet).
    void opened(int fd);
    // Closes fd, keeping what was acknowledged on it; in a reset when bytes
    // of it are still unacknowledged. Returns close()'s result.
    int close(int fd);

private:
    // What the peer acknowledged on fd, without the handshake's SYN, which
    // the kernel counts as one byte; -1 when it cannot say.
    static int64_t payloadAcknowledged(int fd);

    // More than libcurl ever has open for one transfer (two while it races
    // an IPv6 and an IPv4 address); a socket beyond them goes uncounted.
    static constexpr size_t MaxOpenSockets = 4;

    boost::shared_ptr<ILock> m_lock;
    std::array<int, MaxOpenSockets> m_open;
    int64_t m_closed = 0; // acknowledged on the sockets already closed
    bool m_known = true;  // false for good once a count could not be read
};

} // namespace Avemo::Http
