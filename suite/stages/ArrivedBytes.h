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
//   at most a segment's size; a retransmission that fills a hole is one of
//   them) was released from the queue.
//
// - what is held never exceeds the memory the socket's received data
//   takes (the kernel's own count, headers and slack included).
//
// Exact for in-order transfers and for full segments. A short segment
// (a reply's end) that arrives while a hole is open counts as a whole one,
// and what it lacks stays counted until the queues' memory falls below
// the estimate: a few hundred bytes, against the hundreds of kilobytes of
// a catch-up.
//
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

private:
    TransferCount m_last;
    int64_t m_held = 0;
};

} // namespace Avemo
