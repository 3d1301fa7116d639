#pragma once
// The kernel's counts of what one TCP connection moved since it was opened,
// as one reading gives them. `bytes` is the count a transfer's figure
// rests on: the data bytes that arrived in order (incoming) or that the
// peer acknowledged (outgoing); -1 when unknown. For incoming data the
// reading also tells the segments that arrived at all and those of them
// that came past a hole, which the in-order count leaves out until the
// hole is filled (ArrivedBytes); 0 where the kernel keeps no such count.
#include <cstdint>

namespace Avemo {

struct TransferCount {
    int64_t bytes = -1;
    uint32_t dataSegments = 0;       // data segments received, in order or not (wraps)
    uint32_t outOfOrderSegments = 0; // of those, the ones queued past a hole (wraps)
    uint32_t segmentSize = 0;        // the peer's segment size as the kernel sees it
    // The memory the socket's received data takes, queued in order or
    // past a hole, headers and slack included: never less than the bytes
    // held past a hole; -1 when unknown.
    int64_t receiveMemory = -1;
};

} // namespace Avemo
