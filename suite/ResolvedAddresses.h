#pragma once
// A getaddrinfo result list with a cursor. Sockets connect to the current
// entry only; connection strategies advance the cursor to try the next one.
// Not synchronised: one owner moves the cursor at a time.
#include "suite/Outcome.h"

#include <netdb.h>
#include <string>
#include <sys/socket.h>

namespace Avemo {

class ResolvedAddresses {
public:
    // Takes ownership of a list from getaddrinfo (may be null); the
    // destructor frees it with freeaddrinfo.
    explicit ResolvedAddresses(addrinfo* list);
    virtual ~ResolvedAddresses();
    ResolvedAddresses(const ResolvedAddresses&) = delete;
    ResolvedAddresses& operator=(const ResolvedAddresses&) = delete;

    // The current entry, or null when the list is empty or exhausted.
    virtual const addrinfo* current() const;
    // The current entry's address with the port in network byte order; a
    // zeroed storage without a current entry.
    virtual sockaddr_storage currentSockaddr(uint16_t port) const;
    // Numeric text of the current entry; Error 14 "No address available"
    // without one.
    virtual Outcome<std::string> currentAddressText() const;
    // Moves to the next entry and returns it; null once past the end.
    virtual const addrinfo* advance();
    // Back to the first entry.
    virtual void reset();

    bool exhausted() const { return m_exhausted; }

private:
    addrinfo* m_list;
    addrinfo* m_current;
    bool m_exhausted;
};

// Numeric text of a socket address (getnameinfo with NI_NUMERICHOST).
Outcome<std::string> addressToText(const sockaddr* address);

} // namespace Avemo
