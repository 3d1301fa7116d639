#pragma once
// A socket for fuzz targets: hands out the input in reads of a fixed size,
// then the end of the stream; writes go nowhere.
#include "suite/ISocket.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace FuzzSupport {

class ScriptedSocket : public Avemo::ISocket {
public:
    ScriptedSocket(const uint8_t* data, size_t size, size_t readSize) : m_data(data), m_left(size), m_readSize(readSize)
    {
    }
    std::string peerAddressText() override { return "127.0.0.1"; }
    uint16_t port() override { return 1; }
    bool isOpen() override { return true; }
    bool isConnected() override { return true; }
    Avemo::Outcome<int> open() override { return Avemo::Outcome<int>::success(0); }
    Avemo::Outcome<int> read(void* buffer, size_t length, bool, bool) override
    {
        const size_t n = std::min({length, m_left, m_readSize});
        std::memcpy(buffer, m_data, n);
        m_data += n;
        m_left -= n;
        return Avemo::Outcome<int>::success(static_cast<int>(n));
    }
    Avemo::Outcome<int> write(const void*, size_t length, bool, bool) override
    {
        return Avemo::Outcome<int>::success(static_cast<int>(length));
    }
    void close() override {}
    int descriptor() override { return -1; }

private:
    const uint8_t* m_data;
    size_t m_left;
    size_t m_readSize;
};

} // namespace FuzzSupport
