/*
 * Sends size bytes from the shared prepared payload, going round the buffer as often as needed,
 * and reports why it ended. Each pass checks for shutdown and sizes the send by what is left, the
 * write cap, the end of the buffer and the reset budget. When paced, it sleeps until the time due
 * for the bytes already sent before sending.
 */
#include "testserver/PayloadWriter.h"

#include "testserver/Clock.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

namespace Avemo::TestServer {

PayloadEnd writePayload(ServerContext& context, int fd, int64_t size, int64_t& transferBytes, int64_t& sent)
{
    const PreparedPayload& payload = context.payload;
    const int64_t resetAfter = context.config.resetAfterBytes;
    const double rate = context.config.rateMbit * 1e6 / 8.0;  // bytes per second
    constexpr int64_t kLargestWrite = 1024 * 1024;
    // When paced, one write carries about 2 ms of payload.
    const int64_t largestWrite =
        rate > 0 ? std::clamp<int64_t>(static_cast<int64_t>(rate / 500), 1448, kLargestWrite) : kLargestWrite;
    const int64_t start = monotonicMicros();
    const int64_t firstSent = sent;
    int64_t remaining = size;
    size_t offset = 0;
    while (remaining > 0) {
        if (context.stopping.load()) {
            return PayloadEnd::Stopped;
        }
        int64_t chunk = std::min<int64_t>({remaining, largestWrite, static_cast<int64_t>(payload.size() - offset)});
        if (resetAfter > 0) {
            chunk = std::min(chunk, resetAfter - transferBytes);
            if (chunk <= 0) {
                return PayloadEnd::ResetLimit;
            }
        }
        // The deadline follows the bytes sent by this call: at 12.5 MB/s, after 25000 bytes the
        // next send waits until 2 ms after start.
        if (rate > 0 && !sleepUntil(start + static_cast<int64_t>((sent - firstSent) * 1e6 / rate), context.stopping)) {
            return PayloadEnd::Stopped;
        }
        const ssize_t n = ::send(fd, payload.data() + offset, static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // EAGAIN or EWOULDBLOCK counts as a send timeout; a zero return or any other error
            // counts as the client being gone.
            return (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? PayloadEnd::SendTimeout
                                                                        : PayloadEnd::ClientGone;
        }
        // Wrapping to the start lets sizes beyond the buffer repeat its contents.
        offset = (offset + static_cast<size_t>(n)) % payload.size();
        remaining -= n;
        sent += n;
        transferBytes += n;
    }
    return (resetAfter > 0 && transferBytes >= resetAfter) ? PayloadEnd::ResetLimit : PayloadEnd::Done;
}

} // namespace Avemo::TestServer
