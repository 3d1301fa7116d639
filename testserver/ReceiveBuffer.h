#pragma once
// A fixed-size receive buffer: bytes arrive at the end with one recv, are
// consumed from the front, and are moved down only when the end is reached.
// Its storage is left uninitialised, so an idle connection costs no memory
// beyond the pages it actually used.
//
// It also knows when each pending byte arrived (the monotonic time of the
// recv that brought it), so a line is timed from its own arrival even when
// it waited in the buffer behind slower work.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Avemo::TestServer {

class ReceiveBuffer {
public:
    explicit ReceiveBuffer(size_t capacity);

    std::string_view pending() const { return {m_data.get() + m_begin, m_end - m_begin}; }
    size_t size() const { return m_end - m_begin; }
    // No room left for another recv.
    bool full() const { return m_begin == 0 && m_end == m_capacity; }
    void consume(size_t count);
    void clear();

    // One recv into the free space; its result, with errno as recv left it.
    ssize_t fill(int fd);
    // Monotonic microseconds of the recv that brought the byte at this
    // offset of pending(); 0 past the pending bytes.
    int64_t arrivalOf(size_t offset) const;
    // Monotonic microseconds of the last recv that brought bytes; 0 when
    // none is pending.
    int64_t lastArrival() const { return m_arrivals.empty() ? 0 : m_arrivals.back().micros; }

private:
    struct Arrival {
        uint64_t end;   // stream position just past the recv's last byte
        int64_t micros; // when that recv returned
    };

    const size_t m_capacity;
    std::unique_ptr<char[]> m_data;
    size_t m_begin = 0;
    size_t m_end = 0;
    uint64_t m_position = 0; // stream position of pending()'s first byte
    // Of the recvs that still have pending bytes, oldest first, from
    // m_firstArrival on. Emptied (keeping its storage) whenever every byte
    // is consumed, so the upload loop's recv-and-consume allocates nothing,
    // and compacted in place when a pending partial line keeps it from
    // emptying.
    std::vector<Arrival> m_arrivals;
    size_t m_firstArrival = 0;
};

} // namespace Avemo::TestServer
