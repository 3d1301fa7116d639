/*
 * Resolves a host name with getaddrinfo into a shared ResolvedAddresses list and logs each
 * address, numbered from one. On failure it stores the error in m_lastError and returns an empty
 * pointer.
 */
#include "suite/posix/NameResolver.h"

#include "suite/Logger.h"

#include <boost/make_shared.hpp>
#include <cstring>

namespace Avemo::Posix {

namespace {

void logResolvedAddresses(ResolvedAddresses& addresses)
{
    int counter = 1;
    while (addresses.current()) {
        const Outcome<std::string> text = addresses.currentAddressText();
        if (text.ok)
            AVEMO_LOG(LogInfo, "Resolved address %d: %s", counter, text.value.c_str());
        else
            AVEMO_LOG(LogInfo, "Failed to convert resolved address #%d to a ip string: [%d] %s", counter,
                      text.error.subcode(), text.error.message().c_str());
        addresses.advance();
        ++counter;
    }
    // Rewinds the list, so the caller starts from the first address after the logging walked it to
    // its end.
    addresses.reset();
}

} // namespace

boost::shared_ptr<ResolvedAddresses> NameResolver::resolve(const std::string& host)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_family = AF_UNSPEC;
    // With IPv6 disabled, only IPv4 addresses are asked for, so no AAAA answers come back.
    if (isIpv6Disabled()) {
        AVEMO_LOG(LogInfo, "Disabling AAAA DNS records");
        hints.ai_family = AF_INET;
    }
    addrinfo* list = nullptr;
    const int rc = getAddrInfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        m_lastError = Error::fromGaiError(rc);
        m_lastError.logWarning("Failed to resolve host " + host + ": ");
        return {};
    }
    auto addresses = boost::make_shared<ResolvedAddresses>(list);
    logResolvedAddresses(*addresses);
    return addresses;
}

} // namespace Avemo::Posix
