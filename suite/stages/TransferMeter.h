#pragma once
// What the kernel moved for one transfer connection, as the kernel counts
// it: the payload bytes that arrived (a download; those held past a hole
// that a loss left count when they arrive, ArrivedBytes) or that the peer
// acknowledged (an upload). Counted so, a transfer's figure follows the
// link on the report clock whether its worker is inside a read or a write,
// waiting for a reply, or stopped with the rest of the process: nothing
// waits for a read or a write to complete.
//
// The worker starts the count on the socket it transfers over, from a time
// on (an upload leaves its warm-up out), and notes the command lines it
// writes there after the start, which are no payload. One reader at a time
// (the stage's monitor, or the worker itself where no monitor runs) takes
// what moved since its previous take: one getsockopt per take. What the
// worker starts is published whole and atomically, so a reader never reads
// one socket against another's origin; the reader's hold keeps the socket
// object alive, and a socket closed meanwhile reads as nothing moved.
#include "suite/ISocket.h"
#include "suite/stages/ArrivedBytes.h"

#include <boost/shared_ptr.hpp>
#include <atomic>
#include <cstdint>

namespace Avemo {

class TransferMeter {
public:
    struct Taken {
        bool counting = false; // the count has its origin: what follows is measured
        int64_t bytes = 0;     // payload moved since the previous take
        uint32_t threadId = 0; // the worker's (currentThreadId), for connection records
    };

    // The worker's side.
    //
    // From now on what moves on `socket` after `from` (engine time; now is
    // the engine time of the call) is counted: the kernel's count at `from`
    // is the origin, read here when `from` has come, else by the first take
    // at or after it, or once the stage measures (see take). Replaces
    // whatever was counted before. False, with nothing counted, when the
    // kernel keeps no count for the socket.
    bool start(const boost::shared_ptr<ISocket>& socket, bool incoming, int64_t from, int64_t now);
    // Nothing more is counted (the transfer goes on by other means).
    void stop();
    bool isStarted() const;
    // n bytes of command lines written on the counted socket: the kernel
    // counts them among those acknowledged, and they are no payload.
    void addLineBytes(int64_t n);

    // The reader's side: what moved since the previous take. Before the
    // origin is set, nothing counts (counting is false). measuring: the
    // stage's measurement runs, so the count begins now even before `from`
    // (a warm-up only keeps a stage's start out of its measurement).
    Taken take(int64_t now, bool measuring);

private:
    struct Count;
    // The kernel's count on the counted socket now, arrivals with what is
    // held past a hole; origin: the reading starts the count.
    int64_t kernelCount(const Count& count, bool origin);

    struct Count {
        boost::shared_ptr<ISocket> socket;
        bool incoming = false;
        int64_t from = 0;
        int64_t origin = -1; // the kernel's count at `from`; -1: the reader takes it
        TransferCount originCount; // the whole reading that gave `origin`
        uint32_t threadId = 0;
        std::atomic<int64_t> lineBytes{0};
    };

    // Published: only through boost::atomic_load and atomic_store.
    boost::shared_ptr<Count> m_count;
    // The worker's own reference to what it published.
    boost::shared_ptr<Count> m_own;

    // The reader's own state, for the count it last saw.
    boost::shared_ptr<Count> m_seen;
    int64_t m_origin = -1;
    int64_t m_lineOrigin = 0;
    int64_t m_taken = 0; // payload counted so far
    ArrivedBytes m_arrived;
};

} // namespace Avemo
