/*
 * Keeps a running count of the payload bytes a peer acknowledged across a request's sockets, using
 * a fixed array of open descriptors (a -1 marks a free slot) and a sum for closed ones, both under
 * one lock. total() adds live kernel counts for the open sockets to that closed sum. close() adds
 * a socket's count to the sum and empties its slot before the descriptor is released. A single
 * failed read clears m_known for good, and total() returns -1 from then on.
 */
#include "cli/http/AcknowledgedByteCount.h"

#include "suite/ScopedLock.h"
#include "suite/posix/SocketApi.h"
#include "suite/posix/TcpByteCount.h"
#include "suite/posix/ThreadFactory.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Avemo::Http {

AcknowledgedByteCount::AcknowledgedByteCount() : m_lock(Posix::ThreadFactory().createLock()) { m_open.fill(-1); }

int64_t AcknowledgedByteCount::payloadAcknowledged(int fd)
{
    Posix::SocketApi api;
    const int64_t count = Posix::tcpByteCount(api, fd, false);
    // The kernel counts the SYN as one byte, so a reading of 1001 means 1000 payload bytes; 0 and
    // -1 pass through unchanged.
    return count > 0 ? count - 1 : count;
}

int64_t AcknowledgedByteCount::total()
{
    ScopedLock guard(m_lock);
    int64_t sum = m_closed;
    for (const int fd : m_open) {
        if (fd < 0 || !m_known)
            continue;
        const int64_t count = payloadAcknowledged(fd);
        if (count < 0)
            m_known = false;
        else
            sum += count;
    }
    return m_known ? sum : -1;
}

void AcknowledgedByteCount::opened(int fd)
{
    ScopedLock guard(m_lock);
    for (int& slot : m_open)
        if (slot < 0) {
            slot = fd;
            return;
        }
}

int AcknowledgedByteCount::close(int fd)
{
    {
        // Out of the list before it is closed: a reader never asks the kernel
        // about a number that another socket may take next.
        ScopedLock guard(m_lock);
        for (int& slot : m_open)
            if (slot == fd) {
                slot = -1;
                const int64_t count = m_known ? payloadAcknowledged(fd) : -1;
                if (count < 0)
                    m_known = false;
                else
                    m_closed += count;
                break;
            }
    }
    int queued = 0;
    // This queries the bytes still queued for sending. A zero-second linger makes close() reset
    // the connection and drop that queue instead of delivering it. If the ioctl fails, the close
    // is ordinary.
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return ::close(fd);
}

} // namespace Avemo::Http
