#pragma once
// A socket for tests that need one of its answers only: open and connected,
// it reads the end of the stream, takes every write whole and has no
// descriptor. A test's socket overrides what the test is about.
#include "suite/ISocket.h"

#include <string>

namespace KestrunTest {

class IdleSocket : public Avemo::ISocket {
public:
    std::string peerAddressText() override { return std::string(); }
    uint16_t port() override { return 0; }
    bool isOpen() override { return true; }
    bool isConnected() override { return true; }
    Avemo::Outcome<int> open() override { return Avemo::Outcome<int>::success(0); }
    Avemo::Outcome<int> read(void*, size_t, bool, bool) override { return Avemo::Outcome<int>::success(0); }
    Avemo::Outcome<int> write(const void*, size_t length, bool, bool) override
    {
        return Avemo::Outcome<int>::success(static_cast<int>(length));
    }
    void close() override {}
    int descriptor() override { return -1; }
};

} // namespace KestrunTest
