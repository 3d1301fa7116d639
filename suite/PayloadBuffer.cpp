/*
 * Fills a fixed block with random nonzero bytes from a seeded Mersenne Twister and hands out
 * slices at random offsets. The lock serialises use of the shared generator between refill and
 * get.
 */
#include "suite/PayloadBuffer.h"

#include "suite/Logger.h"
#include "suite/ScopedLock.h"

#include <boost/random/uniform_int_distribution.hpp>

namespace Avemo {

PayloadBuffer::PayloadBuffer(uint32_t size, uint32_t seed, IThreadFactory& threadFactory)
    : m_generator(seed), m_bytes(new uint8_t[size]), m_size(size), m_lock(threadFactory.createLock())
{
    // The block is full before the first get.
    refill();
}

void PayloadBuffer::refill()
{
    ScopedLock guard(m_lock);
    for (uint32_t i = 0; i < m_size; ++i) {
        // 0x01010101 splits the generator's range into 256 equal parts; the
        // last part is redrawn so that 1..255 stay uniform and 0 never occurs.
        uint32_t r;
        do {
            r = static_cast<uint32_t>(m_generator()) / 16843009u;
        } while (r > 254);
        m_bytes[i] = static_cast<uint8_t>(r + 1);
    }
}

const uint8_t* PayloadBuffer::get(uint32_t n)
{
    if (n == 0) {
        AVEMO_LOG(LogInfo, "Unprocessable request for 0 bytes from buffer");
        return nullptr;
    }
    if (n > m_size) {
        AVEMO_LOG(LogWarning, "Buffer is too small to fulfill request - requested %u, have %u", n, m_size);
        return nullptr;
    }
    uint32_t offset;
    {
        // The lock covers only the draw, since refill uses the same generator.
        ScopedLock guard(m_lock);
        // Offsets run from 0 to m_size - n inclusive, so the slice always ends inside the block.
        // With a size of 10 and n = 4, offsets run 0..6. Because n > m_size was rejected above,
        // the subtraction cannot wrap.
        boost::random::uniform_int_distribution<uint32_t> pick(0, m_size - n);
        offset = pick(m_generator);
    }
    return m_bytes.get() + offset;
}

std::vector<uint8_t> PayloadBuffer::copy(uint32_t n)
{
    const uint8_t* slice = get(n);
    if (!slice)
        return {};
    // The returned vector owns its n bytes, so a later refill does not change them.
    return std::vector<uint8_t>(slice, slice + n);
}

} // namespace Avemo
