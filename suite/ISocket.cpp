#include "suite/ISocket.h"

namespace Avemo {

Outcome<int> ISocket::read(std::vector<uint8_t>& buffer, bool eagainIsZero, bool useFlags)
{
    return read(buffer.data(), buffer.size(), eagainIsZero, useFlags);
}

Outcome<int> ISocket::write(const std::string& text, bool eagainIsZero)
{
    return write(text.data(), text.size(), eagainIsZero, false);
}

Outcome<int> ISocket::write(const std::vector<uint8_t>& bytes, bool eagainIsZero)
{
    return write(bytes.data(), bytes.size(), eagainIsZero, false);
}

InterfaceInfo ISocket::interfaceInfo() { return InterfaceInfo(); }

void ISocket::setBinding(const BindSetting& binding) { m_binding = binding; }

void ISocket::setTransferFlags(uint8_t flags) { m_transferFlags.store(flags, std::memory_order_relaxed); }

} // namespace Avemo
