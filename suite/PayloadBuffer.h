#pragma once
// A block of random bytes, each 1..255 and never 0, drawn once. Senders take
// slices of it at random offsets instead of generating random data per send.
#include "suite/Threading.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <vector>

namespace Avemo {

class PayloadBuffer {
public:
    PayloadBuffer(uint32_t size, uint32_t seed, IThreadFactory& threadFactory);
    PayloadBuffer(const PayloadBuffer&) = delete;
    PayloadBuffer& operator=(const PayloadBuffer&) = delete;

    uint32_t size() const { return m_size; }

    // Redraws every byte.
    void refill();
    // n bytes starting at a random offset, or null for 0 bytes or more than
    // the buffer holds. The bytes stay valid while the buffer lives and change
    // only through refill(); they are read without the lock.
    const uint8_t* get(uint32_t n);
    // A copy of get(n); empty when get fails.
    std::vector<uint8_t> copy(uint32_t n);

private:
    boost::random::mt19937 m_generator;
    std::unique_ptr<uint8_t[]> m_bytes;
    uint32_t m_size;
    boost::shared_ptr<ILock> m_lock;
};

} // namespace Avemo
