#pragma once
// When the bytes a read takes arrived, as the kernel stamped them on their
// way in (SO_TIMESTAMPNS), the way ping times its replies: a reply is timed
// at its arrival, not when a thread came to read it, so neither a busy
// scheduler nor a stop of the process between the two changes a round trip.
//
// For TCP the kernel stamps a read with the arrival of the last segment it
// takes: replies that came together share that time, and a reply split over
// reads takes the time of the read that completed it. A read the kernel gave
// no stamp for is timed when it returned.
//
// Nothing is allocated or logged per read; only the latency sockets ask for
// stamps, never the transfer paths.
#include "suite/posix/SocketApi.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>

namespace Avemo::Posix {

// Asks the kernel to stamp what arrives on fd; false when it refused.
bool requestArrivalStamps(SocketApi& api, int fd);

// The kernel's stamp among a received message's control data, if any.
bool arrivalStampOf(const msghdr& message, timespec& stamp);

// A stamp of the kernel's real-time clock on the monotonic clock, by the two
// clocks read at one moment: that moment less the stamp's age. A stamp ahead
// of the moment (the real-time clock was set back in between) is taken as
// the moment itself.
int64_t monotonicArrivalMicros(const timespec& stamp, const timespec& realtimeNow, const timespec& monotonicNow);

// CLOCK_MONOTONIC in microseconds.
int64_t monotonicNowMicros();

// recv (or recvfrom, with from) through recvmsg; arrivalMicros (monotonic)
// is set when bytes came: the kernel's stamp, else the time of the read.
ssize_t receiveStamped(SocketApi& api, int fd, void* buffer, size_t length, int flags, sockaddr* from,
                       socklen_t* fromLength, int64_t& arrivalMicros);

} // namespace Avemo::Posix
