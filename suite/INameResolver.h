#pragma once
#include "suite/Error.h"
#include "suite/ResolvedAddresses.h"

#include <boost/shared_ptr.hpp>
#include <netdb.h>
#include <string>

namespace Avemo {

// Turns a host name into a list of addresses. One thread at a time.
class INameResolver {
public:
    virtual ~INameResolver() = default;

    // An empty pointer on failure; lastError() then tells why.
    virtual boost::shared_ptr<ResolvedAddresses> resolve(const std::string& host) = 0;
    virtual const Error& lastError() const { return m_lastError; }
    // With IPv6 disabled only IPv4 (A) records are asked for.
    virtual void setIpv6Disabled(bool disabled) { m_ipv6Disabled = disabled; }
    virtual bool isIpv6Disabled() const { return m_ipv6Disabled; }
    // The one call into the system resolver; tests replace it.
    virtual int getAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
    {
        return ::getaddrinfo(node, service, hints, result);
    }

protected:
    Error m_lastError;
    bool m_ipv6Disabled = false;
};

} // namespace Avemo
