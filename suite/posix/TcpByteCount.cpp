#include "suite/posix/TcpByteCount.h"

#include <cstddef>
#include <cstdint>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Avemo::Posix {

namespace {

// The kernel's connection states (tcpi_state) in which the peer's FIN has
// arrived: the kernel counts it as one byte received.
bool peerFinished(uint8_t state)
{
    constexpr uint8_t TimeWait = 6, CloseWait = 8, LastAck = 9, Closing = 11;
    return state == TimeWait || state == CloseWait || state == LastAck || state == Closing;
}

} // namespace

int64_t tcpByteCount(SocketApi& api, int fd, bool incoming) { return tcpTransferCount(api, fd, incoming).bytes; }

TransferCount tcpTransferCount(SocketApi& api, int fd, bool incoming)
{
    TransferCount found;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (api.getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return found;
    // A kernel copies as much of the structure as it knows: one without
    // these counts (before Linux 4.1) returns less of it.
    const size_t end = incoming ? offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received
                                : offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
    if (size_t(length) < end)
        return found;
    uint64_t count = incoming ? info.tcpi_bytes_received : info.tcpi_bytes_acked;
    // Segments the peer acknowledged selectively, past a hole that a loss
    // left: they arrived, and counting them only once the hole is filled
    // would put a recovery's worth of bytes into one moment.
    if (!incoming)
        count += uint64_t(info.tcpi_sacked) * info.tcpi_snd_mss;
    else if (peerFinished(info.tcpi_state) && count > 0)
        --count;
    if (count > uint64_t(INT64_MAX))
        return found;
    found.bytes = int64_t(count);
    // The same holds for arrivals: what came past a hole is queued out of
    // order, outside the in-order count, and the kernel tells it only as
    // segments.
    if (incoming && size_t(length) >= offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof info.tcpi_rcv_ooopack) {
        found.dataSegments = info.tcpi_data_segs_in;
        found.outOfOrderSegments = info.tcpi_rcv_ooopack;
        found.segmentSize = info.tcpi_rcv_mss;
        uint32_t memory[SK_MEMINFO_VARS] = {};
        socklen_t memoryLength = sizeof memory;
        if (api.getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &memoryLength) == 0 &&
            memoryLength > SK_MEMINFO_RMEM_ALLOC * sizeof memory[0])
            found.receiveMemory = memory[SK_MEMINFO_RMEM_ALLOC];
    }
    return found;
}

} // namespace Avemo::Posix
