#pragma once
// One TCP connection or UDP endpoint. Results carry the byte count; failures
// carry an Error (codes 17, 19, 20, 25, 29). No operation throws.
//
// A socket is used by one worker thread; any other thread may call close()
// to stop it, which wakes a call blocked in read or write.
#include "suite/BindSetting.h"
#include "suite/InterfaceInfo.h"
#include "suite/Outcome.h"
#include "suite/TransferFlags.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Avemo {

class ISocket {
public:
    virtual ~ISocket() = default;

    virtual std::string peerAddressText() = 0;
    virtual uint16_t port() = 0;
    virtual bool isOpen() = 0;
    virtual bool isConnected() = 0;
    // Creates the descriptor and, for TCP, connects to the address list's
    // current entry. Value 0 on success.
    virtual Outcome<int> open() = 0;

    // eagainIsZero: a time-out (EAGAIN) is success with 0 bytes instead of an
    // error. useFlags: apply the WaitAll/Trunc (read) or MsgMore (write)
    // transfer flags. A count above INT_MAX is capped to INT_MAX per call.
    virtual Outcome<int> read(void* buffer, size_t length, bool eagainIsZero, bool useFlags) = 0;
    // Reads up to the vector's size into its storage.
    virtual Outcome<int> read(std::vector<uint8_t>& buffer, bool eagainIsZero, bool useFlags);
    virtual Outcome<int> write(const void* buffer, size_t length, bool eagainIsZero, bool useFlags) = 0;
    // The string and vector forms never apply the transfer flags.
    virtual Outcome<int> write(const std::string& text, bool eagainIsZero);
    virtual Outcome<int> write(const std::vector<uint8_t>& bytes, bool eagainIsZero);

    virtual InterfaceInfo interfaceInfo();
    // Both take effect at the next open().
    virtual void setBinding(const BindSetting& binding);
    virtual void setTransferFlags(uint8_t flags);

    virtual void close() = 0;
    virtual int descriptor() = 0;

    const BindSetting& binding() const { return m_binding; }
    uint8_t transferFlags() const { return m_transferFlags.load(std::memory_order_relaxed); }

protected:
    BindSetting m_binding;
    std::atomic<uint8_t> m_transferFlags{0};
};

} // namespace Avemo
