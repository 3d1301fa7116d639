/*
 * Wraps an owned getaddrinfo list with a cursor: current() and the two address helpers read the
 * entry under the cursor, advance() moves it forward until it passes the end and marks the list
 * exhausted, and reset() rewinds to the first entry. Address bytes are copied into a zeroed
 * sockaddr_storage, clamped to its size, before a port is set or text is made.
 */
#include "suite/ResolvedAddresses.h"

#include "suite/Logger.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace Avemo {

// A null list starts out exhausted, so advance() returns null at once.
ResolvedAddresses::ResolvedAddresses(addrinfo* list) : m_list(list), m_current(list), m_exhausted(list == nullptr) {}

ResolvedAddresses::~ResolvedAddresses()
{
    if (m_list)
        freeaddrinfo(m_list);
}

const addrinfo* ResolvedAddresses::current() const { return m_current; }

sockaddr_storage ResolvedAddresses::currentSockaddr(uint16_t port) const
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    if (!m_current) {
        AVEMO_LOG(LogError, "No current address.");
        return storage;
    }
    // Clamped so that an entry whose ai_addrlen exceeds the storage cannot write past it.
    const size_t length = std::min(static_cast<size_t>(m_current->ai_addrlen), sizeof storage);
    if (m_current->ai_addr)
        std::memcpy(&storage, m_current->ai_addr, length);
    // For a family other than these two the copied address is still returned, only without a port.
    if (m_current->ai_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
    else if (m_current->ai_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
    else
        AVEMO_LOG(LogError, "Invalid family type.");
    return storage;
}

Outcome<std::string> addressToText(const sockaddr* address)
{
    char text[47];
    std::memset(text, 0, sizeof text);
    const socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int rc = getnameinfo(address, length, text, 46, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0)
        return Outcome<std::string>::failure(Error::fromGaiError(rc));
    return Outcome<std::string>::success(text);
}

Outcome<std::string> ResolvedAddresses::currentAddressText() const
{
    if (!m_current)
        return Outcome<std::string>::failure(Error(14, "No address available"));
    // Work on a copy sized for either family, whatever the entry's own length.
    sockaddr_storage copy;
    // The copy lets addressToText read a full sockaddr_in6 length even from an entry with a
    // shorter address.
    std::memset(&copy, 0, sizeof copy);
    if (m_current->ai_addr)
        std::memcpy(&copy, m_current->ai_addr, std::min(static_cast<size_t>(m_current->ai_addrlen), sizeof copy));
    return addressToText(reinterpret_cast<const sockaddr*>(&copy));
}

const addrinfo* ResolvedAddresses::advance()
{
    // Once exhausted the cursor stays where it is; only reset() moves it again.
    if (m_exhausted)
        return m_current;
    if (!m_current) {
        m_exhausted = true;
        return nullptr;
    }
    m_current = m_current->ai_next;
    if (!m_current)
        m_exhausted = true;
    return m_current;
}

void ResolvedAddresses::reset()
{
    m_current = m_list;
    m_exhausted = m_list == nullptr;
}

} // namespace Avemo
