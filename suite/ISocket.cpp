/*
 * Base behaviour shared by sockets. The vector and string forms of read and write pass down to the
 * pointer forms. Optional abilities (receive time-out, byte counts, arrival stamps, input waits)
 * answer "unknown" or do nothing here. Line reading goes to a LineReader made on first use, and
 * readBuffered, hasKeptBytes and skipsCutLine consult it only once it exists, so a socket that
 * never reads lines never makes one.
 */
#include "suite/ISocket.h"

#include "suite/LineReader.h"
#include "suite/TimeHelpers.h"

#include <cerrno>
#include <cstring>

namespace Avemo {

// The system only says "Resource temporarily unavailable" when a send or
// receive time-out expires; the user reads that it timed out, and after how
// long, with the system's words kept.
Error timedOutError(int64_t timeoutMicros, bool receiving)
{
    // The subcode keeps EAGAIN so callers can tell a time-out apart, and the message reads as the
    // time-out's wording, then ": nothing received (" or ": nothing sent (", the system's text and
    // ")".
    return Error(25, EAGAIN,
                 timedOutAfter(timeoutMicros) + (receiving ? ": nothing received (" : ": nothing sent (") +
                     std::strerror(EAGAIN) + ")");
}

ISocket::ISocket() = default;

ISocket::~ISocket() = default;

Outcome<int> ISocket::read(std::vector<uint8_t>& buffer, bool eagainIsZero, bool useFlags)
{
    // An empty vector reads with length 0.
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

int64_t ISocket::receiveTimeoutMicros() { return -1; }

int64_t ISocket::transferredBytes(bool) { return -1; }

bool ISocket::stampArrivals() { return false; }

int64_t ISocket::latestArrivalAgeMicros() { return -1; }

TransferCount ISocket::transferCount(bool incoming)
{
    TransferCount count;
    // Only the byte count is filled; the segment counts keep their defaults.
    count.bytes = transferredBytes(incoming);
    return count;
}

ISocket::InputWait ISocket::awaitInput(int64_t) { return InputWait(); }

Outcome<int> ISocket::readWithin(void* buffer, size_t length, int64_t)
{
    // The bound is dropped, so this waits as long as the socket's own receive time-out allows.
    return read(buffer, length, false, false);
}

Outcome<int> ISocket::readArrived(void*, size_t) { return Outcome<int>::success(0); }

Outcome<int> ISocket::readLine(void* buffer, size_t length) { return readLine(buffer, length, -1); }

Outcome<int> ISocket::readLine(void* buffer, size_t length, int64_t withinMicros)
{
    // Made here or in discardArrived, whichever comes first, so both work on the same kept bytes.
    if (!m_lines)
        m_lines = std::make_unique<LineReader>();
    return m_lines->readLine(*this, static_cast<uint8_t*>(buffer), length, withinMicros);
}

size_t ISocket::discardArrived()
{
    if (!m_lines)
        m_lines = std::make_unique<LineReader>();
    return m_lines->discardArrived(*this);
}

Outcome<int> ISocket::readBuffered(void* buffer, size_t length, bool eagainIsZero, bool useFlags)
{
    if (m_lines && m_lines->keptSize() > 0)
        return Outcome<int>::success(int(m_lines->takeKept(static_cast<uint8_t*>(buffer), length)));
    return read(buffer, length, eagainIsZero, useFlags);
}

bool ISocket::hasKeptBytes() const { return m_lines && m_lines->keptSize() > 0; }

bool ISocket::skipsCutLine() const { return m_lines && m_lines->skipping(); }

InterfaceInfo ISocket::interfaceInfo() { return InterfaceInfo(); }

void ISocket::setBinding(const BindSetting& binding) { m_binding = binding; }

void ISocket::setTransferFlags(uint8_t flags) { m_transferFlags.store(flags, std::memory_order_relaxed); }

} // namespace Avemo
