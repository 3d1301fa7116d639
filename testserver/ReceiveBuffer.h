#pragma once
// A fixed-size receive buffer: bytes arrive at the end with one recv, are
// consumed from the front, and are moved down only when the end is reached.
// Its storage is left uninitialised, so an idle connection costs no memory
// beyond the pages it actually used.
#include <cstddef>
#include <memory>
#include <string_view>
#include <sys/types.h>

namespace Avemo::TestServer {

class ReceiveBuffer {
public:
    explicit ReceiveBuffer(size_t capacity);

    std::string_view pending() const { return {m_data.get() + m_begin, m_end - m_begin}; }
    size_t size() const { return m_end - m_begin; }
    void consume(size_t count) { m_begin += count; }
    void clear() { m_begin = m_end = 0; }

    // One recv into the free space; its result, with errno as recv left it.
    ssize_t fill(int fd);

private:
    const size_t m_capacity;
    std::unique_ptr<char[]> m_data;
    size_t m_begin = 0;
    size_t m_end = 0;
};

} // namespace Avemo::TestServer
