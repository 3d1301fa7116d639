#pragma once
// The replies of one connection, line by line. A server may write a reply in
// pieces, or two replies in one segment, so a reply is read until its line
// feed, and whatever came past it is kept for the next read on the
// connection.
//
// The wait for one reply is bounded by the socket's receive time-out as a
// whole, not per piece. A reply is at most as long as the caller's buffer
// (and kCapacity): a longer line gives its first bytes as the reply, and the
// rest of it is dropped before the next reply is looked for, so framing is
// kept. A peer that closes after part of a line gives that part.
//
// The buffer is made once, at the first reply of a connection; reading a
// reply allocates nothing. Used by one thread at a time, like its socket.
#include "suite/Outcome.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Avemo {

class ISocket;

class LineReader {
public:
    static constexpr size_t kCapacity = 8192;

    LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // One reply into buffer, up to and including its line feed; value: its
    // length (0 when the peer closed before any byte of it). withinMicros:
    // the wait for the whole reply; negative for the socket's time-out.
    Outcome<int> readLine(ISocket& socket, uint8_t* buffer, size_t length, int64_t withinMicros = -1);
    // Drops the kept bytes and what has arrived on the socket; a line cut
    // short is skipped to its end by the next readLine. Value: bytes dropped.
    size_t discardArrived(ISocket& socket);
    // Moves up to length of the kept bytes into buffer (for a reader that
    // goes on without lines); the count moved.
    size_t takeKept(uint8_t* buffer, size_t length);
    size_t keptSize() const { return m_end - m_begin; }
    // The rest of a line cut short (by discardArrived, or an overlong one)
    // is still to be skipped.
    bool skipping() const { return m_skipping; }

private:
    // Drops bytes up to the end of an overlong line; true once it ended.
    bool skipRestOfLine();
    size_t hand(uint8_t* buffer, size_t count);

    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_skipping = false;
};

} // namespace Avemo
