/*
 * Receives socket data through recvmsg and times it by the kernel's receive stamp, moved from the
 * real-time clock onto the monotonic clock, falling back to the moment of the read when no stamp
 * came. A socket yields stamps only after requestArrivalStamps has succeeded on it.
 */
#include "suite/posix/ArrivalStamp.h"

#include <cstring>
#include <sys/uio.h>

namespace Avemo::Posix {

namespace {

// Truncates below a microsecond: tv_sec 2 and tv_nsec 1500 give 2000001.
int64_t micros(const timespec& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

} // namespace

bool requestArrivalStamps(SocketApi& api, int fd)
{
    const int one = 1;
    return api.setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0;
}

bool arrivalStampOf(const msghdr& message, timespec& stamp)
{
    // Control data that was cut short may have lost the stamp, so none of it is trusted.
    if (message.msg_controllen == 0 || (message.msg_flags & MSG_CTRUNC))
        return false;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message),
                                                                       const_cast<cmsghdr*>(c))) {
        // Other control messages, or one too short to hold a timespec, are passed over.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || c->cmsg_len < CMSG_LEN(sizeof stamp))
            continue;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        // The kernel leaves a read of bytes that came unstamped at zero.
        return stamp.tv_sec != 0 || stamp.tv_nsec != 0;
    }
    return false;
}

int64_t monotonicArrivalMicros(const timespec& stamp, const timespec& realtimeNow, const timespec& monotonicNow)
{
    const int64_t age = micros(realtimeNow) - micros(stamp);
    // Example: a stamp of 100.000000 s with real-time now at 100.002000 s gives an age of 2000;
    // with monotonic now at 50 s the result is 49998000.
    return micros(monotonicNow) - (age > 0 ? age : 0);
}

int64_t monotonicNowMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return micros(now);
}

ssize_t receiveStamped(SocketApi& api, int fd, void* buffer, size_t length, int flags, sockaddr* from,
                       socklen_t* fromLength, int64_t& arrivalMicros)
{
    iovec part{buffer, length};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec)) * 2];
    msghdr message{};
    message.msg_name = from;
    // Without a length the name length is zero, so no sender address is written.
    message.msg_namelen = fromLength ? *fromLength : 0;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = api.recvmsg(fd, &message, flags);
    // On an error or the end of the stream, arrivalMicros is left unchanged.
    if (n <= 0)
        return n;
    if (fromLength)
        *fromLength = message.msg_namelen;
    // Both clocks at one moment, right after the read: the stamp's age is
    // the same on either.
    timespec realtimeNow{}, monotonicNow{};
    ::clock_gettime(CLOCK_REALTIME, &realtimeNow);
    ::clock_gettime(CLOCK_MONOTONIC, &monotonicNow);
    timespec stamp{};
    arrivalMicros = arrivalStampOf(message, stamp) ? monotonicArrivalMicros(stamp, realtimeNow, monotonicNow)
                                                   : micros(monotonicNow);
    return n;
}

} // namespace Avemo::Posix
