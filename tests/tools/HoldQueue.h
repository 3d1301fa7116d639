#pragma once
// The packets of one direction of the delay line, each held until its
// release time. Every packet is held equally long, so arrival order is
// release order, and a ring in arrival order is a queue ordered by release
// time. The ring's bytes are reserved once and nothing is allocated per
// packet; each packet takes only its own length (and a small header), so
// that small packets and 64 KiB offload packets share it well.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

class HoldQueue {
public:
    HoldQueue(size_t capacityBytes, size_t maxPacketBytes)
        : m_capacity(capacityBytes / Align * Align), m_maxPacket(maxPacketBytes),
          // Not cleared: pages are touched only once packets fill them.
          m_bytes(new uint8_t[m_capacity])
    {
    }

    size_t maxPacket() const { return m_maxPacket; }
    bool empty() const { return m_count == 0; }
    size_t count() const { return m_count; }

    // Room for one packet of up to maxPacket() bytes, to read it straight
    // into; null when the ring lacks it. Changes nothing until push().
    uint8_t* reserve()
    {
        if (m_count == 0) {
            m_head = m_tail = 0;
            m_wrapped = false;
        }
        const size_t need = HeaderBytes + m_maxPacket;
        if (!m_wrapped && m_capacity - m_tail >= need)
            m_place = m_tail;
        else if (!m_wrapped && m_head >= need)
            m_place = 0; // the rest of the ring's end stays unused
        else if (m_wrapped && m_head - m_tail >= need)
            m_place = m_tail;
        else
            return nullptr;
        return &m_bytes[m_place + HeaderBytes];
    }

    // The packet read into reserve()'s place becomes the newest one.
    void push(size_t length, int64_t releaseNanos)
    {
        if (!m_wrapped && m_place == 0 && m_tail != 0) {
            m_usedEnd = m_tail;
            m_wrapped = true;
        }
        const Header header{releaseNanos, length};
        std::memcpy(&m_bytes[m_place], &header, sizeof header);
        m_tail = m_place + recordBytes(length);
        ++m_count;
    }

    int64_t frontRelease() const { return front().release; }
    size_t frontLength() const { return front().length; }
    const uint8_t* frontData() const { return &m_bytes[m_head + HeaderBytes]; }

    void pop()
    {
        m_head += recordBytes(frontLength());
        --m_count;
        if (m_wrapped && m_head == m_usedEnd) {
            m_head = 0;
            m_wrapped = false;
        }
    }

private:
    struct Header {
        int64_t release;
        size_t length;
    };
    static constexpr size_t Align = 16;
    static constexpr size_t HeaderBytes = (sizeof(Header) + Align - 1) / Align * Align;

    static size_t recordBytes(size_t length) { return HeaderBytes + (length + Align - 1) / Align * Align; }
    Header front() const
    {
        Header header;
        std::memcpy(&header, &m_bytes[m_head], sizeof header);
        return header;
    }

    size_t m_capacity;
    size_t m_maxPacket;
    std::unique_ptr<uint8_t[]> m_bytes;
    // Records lie in [head, tail), or, once the tail has started again at
    // the ring's beginning, in [head, usedEnd) and then [0, tail).
    size_t m_head = 0;
    size_t m_tail = 0;
    size_t m_usedEnd = 0;
    bool m_wrapped = false;
    size_t m_place = 0;
    size_t m_count = 0;
};
