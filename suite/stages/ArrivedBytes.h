#pragma once
// The bytes that have arrived on a download connection, from successive
// readings of the kernel's counts (TransferCount).
//
// The kernel's byte count of arrivals takes in only what arrived in order.
// After a loss, every segment that follows the hole waits in the
// out-of-order queue, uncounted, until the retransmission fills the hole;
// then all of them count at once. A figure taken from that count would put
// a recovery's worth of bytes (hundreds of kilobytes on a slow link with a
// deep queue) into the moment the hole is filled, and an estimator of the
// best part of a stage would pick that moment. So the bytes held past a
// hole are counted from the segment counts as they arrive:
//
// - segments queued out of order since the last reading (the kernel counts
//   them as they come) add a segment's size each to what is held;
// - what the in-order count gained beyond the segments that arrived (each
//   at most a segment's size) was released from the queue;
// - with no segment queued out of order since the last reading, whatever
//   the in-order count gained may have come from the queue: what is held
//   shrinks by all of it. This errs low for a moment (a retransmission is
//   taken for held bytes), never high, and no estimate lingers once the
//   holes are filled.
//
// Exact for in-order transfers; past a hole within a segment or so per
// reading. The arrived count is the in-order count plus what is held.
// One reader, on the report clock: a few arithmetic steps per reading.
#include "suite/TransferCount.h"

#include <cstdint>

namespace Avemo {

class ArrivedBytes {
public:
    // Counting starts at this reading, with nothing held.
    void start(const TransferCount& origin);
    // The bytes that have arrived up to this reading (the in-order count
    // plus those held past a hole); the reading's own count when the kernel
    // gave no segment counts.
    int64_t arrived(const TransferCount& now);
    int64_t held() const { return m_held; }

private:
    TransferCount m_last;
    int64_t m_held = 0;
};

} // namespace Avemo
