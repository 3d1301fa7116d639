#pragma once
// The size of each socket read of a download or each write of an upload.
// It follows the link: a transfer step (the socket call plus its progress
// step) that took no longer than one report interval makes it grow, a slower
// one makes it shrink, always within [floor, ceiling]. A size that starts
// outside the range only moves toward it.
//
// Runs once per read or write on the transfer path: no allocation, no lock.
#include <cstdint>

namespace Avemo {

class AdaptiveSize {
public:
    // Lower bound of every adaptive size: one Ethernet payload.
    static constexpr uint32_t SmallestSize = 1480;
    static constexpr uint32_t LargestSize = 1048576;

    static constexpr uint32_t DefaultReadLimit = 32768;
    static constexpr uint32_t InitialReadSize = 4096;
    static constexpr double ReadGrowth = 1.2;
    static constexpr double ReadShrink = 1.2;

    static constexpr uint32_t DefaultSendBuffer = 327680;
    static constexpr uint32_t InitialChunk = 4096;
    static constexpr double ChunkGrowth = 1.1;
    static constexpr double ChunkShrink = 1.2;

    AdaptiveSize(uint32_t size, uint32_t floor, uint32_t ceiling, double growth, double shrink)
        : m_size(size), m_floor(floor), m_ceiling(ceiling), m_growth(growth), m_shrink(shrink)
    {
    }

    // Download reads: the block size (0 = the default limit) sets the
    // ceiling; a non-zero block size also caps the starting size.
    static AdaptiveSize forDownload(uint32_t blockSize, uint32_t initialReadSize);
    // Upload writes: the block size (0 = the default) sets the send buffer,
    // which is the ceiling; the first chunk is at most 4,096 bytes.
    static AdaptiveSize forUpload(uint32_t blockSize);

    uint32_t value() const { return m_size; }
    uint32_t ceiling() const { return m_ceiling; }

    // stepMicros: how long the last read or write took with its progress
    // step; targetMicros: the report interval.
    void adapt(int64_t stepMicros, int64_t targetMicros)
    {
        if (stepMicros <= targetMicros) {
            if (m_size < m_ceiling) {
                const double grown = double(m_size) * m_growth;
                m_size = grown >= double(m_ceiling) ? m_ceiling : uint32_t(grown);
            }
        } else if (m_size > m_floor) {
            const uint32_t shrunk = uint32_t(double(m_size) / m_shrink);
            m_size = shrunk < m_floor ? m_floor : shrunk;
        }
    }

private:
    uint32_t m_size;
    uint32_t m_floor;
    uint32_t m_ceiling;
    double m_growth;
    double m_shrink;
};

} // namespace Avemo
