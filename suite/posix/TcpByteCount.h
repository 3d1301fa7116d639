#pragma once
// The kernel's own count of what a TCP connection moved since it was
// opened (TCP_INFO): the data bytes that arrived from the peer in order, or
// the data bytes the peer acknowledged, cumulatively or selectively (the
// latter as whole segments), and for arrivals the segment counts that tell
// what came past a hole (TransferCount). Kept apart from the socket code, since the
// kernel's declaration of these counts cannot share a translation unit with
// the C library's TCP header.
#include "suite/TransferCount.h"
#include "suite/posix/SocketApi.h"

#include <cstdint>

namespace Avemo::Posix {

// One getsockopt on fd: bytes arrived (incoming) or acknowledged; -1 when
// the call fails or the kernel is too old to keep the count.
int64_t tcpByteCount(SocketApi& api, int fd, bool incoming);
// The same getsockopt, with the segment counts of arrivals where the kernel
// keeps them (Linux 5.4 on; zero before).
TransferCount tcpTransferCount(SocketApi& api, int fd, bool incoming);

} // namespace Avemo::Posix
