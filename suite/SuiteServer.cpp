/*
 * Resolves one test server once, under its lock. It looks up the host, and when address checking
 * is on it opens a socket to each address in turn until one opens or the attempt limit is reached.
 * Every step adds an entry to a report. The state moves from NotResolved through Resolving to
 * Resolved or Failed, and later calls return the stored state.
 */
#include "suite/SuiteServer.h"

#include "suite/Logger.h"
#include "suite/ScopedLock.h"

#include <boost/make_shared.hpp>

namespace Avemo {

namespace {
std::string currentAddressText(const ResolvedAddresses& addresses)
{
    Outcome<std::string> text = addresses.currentAddressText();
    return text.ok ? text.value : std::string();
}
} // namespace

SuiteServer::SuiteServer(boost::shared_ptr<ILock> lock, boost::shared_ptr<ISocketFactory> socketFactory,
                         boost::shared_ptr<INameResolver> nameResolver, const ServerEntry& entry,
                         const BindSetting& binding)
    : m_lock(std::move(lock)),
      m_socketFactory(std::move(socketFactory)),
      m_nameResolver(std::move(nameResolver)),
      m_entry(entry),
      m_binding(binding),
      m_state(NotResolved)
{
}

uint32_t SuiteServer::resolve()
{
    ScopedLock guard(m_lock);
    // A finished resolution is never redone; its state is returned as is.
    if (m_state != NotResolved)
        return m_state;

    m_state = Resolving;
    if (m_nameResolver)
        m_nameResolver->setIpv6Disabled(m_entry.ipv6Disabled);
    if (m_entry.host.empty()) {
        fail(Error(14, "Host name is empty."));
        return m_state;
    }
    boost::shared_ptr<ResolvedAddresses> addresses = m_nameResolver ? m_nameResolver->resolve(m_entry.host) : nullptr;
    if (!addresses) {
        // Takes the resolver's own error when there is a resolver; with none, an empty-list error.
        fail(m_nameResolver ? m_nameResolver->lastError() : Error(19, "Empty address list"));
        return m_state;
    }
    if (m_entry.verifyAddresses == 0) {
        if (addresses->current())
            succeed(addresses);
        else
            fail(Error(19, "Empty address list"));
        return m_state;
    }
    // The loop stops at the attempt limit or when the addresses run out. With a limit of 2 and
    // three addresses that both fail, it adds two entries, ends Failed and never tries the third.
    // A limit of 0 fails with no entry.
    for (uint32_t attempt = 0; attempt < m_entry.maxAddressAttempts && addresses->current(); ++attempt) {
        const Outcome<int> opened = openSocket(addresses);
        if (opened.ok) {
            succeed(addresses);
            return m_state;
        }
        m_report.entries.push_back({currentAddressText(*addresses), opened.error});
        addresses->advance();
    }
    // No further entry is added; the per-address entries carry the errors.
    m_state = Failed;
    return m_state;
}

void SuiteServer::succeed(const boost::shared_ptr<ResolvedAddresses>& addresses)
{
    m_state = Resolved;
    m_addresses = addresses;
    // A success entry holds the address reached and an empty Error.
    m_report.entries.push_back({currentAddressText(*addresses), Error()});
}

void SuiteServer::fail(const Error& error)
{
    m_state = Failed;
    m_report.entries.push_back({std::string(), error});
}

uint32_t SuiteServer::state()
{
    ScopedLock guard(m_lock);
    return m_state;
}

boost::shared_ptr<ResolvedAddresses> SuiteServer::addresses()
{
    ScopedLock guard(m_lock);
    return m_addresses;
}

AddressResolutionReport SuiteServer::resolutionReport()
{
    ScopedLock guard(m_lock);
    if (m_state == Resolved || m_state == Failed)
        return m_report;
    return AddressResolutionReport();
}

boost::shared_ptr<AddressResolutionReport::ReportEntry> SuiteServer::lastReportEntry(
    const AddressResolutionReport& report)
{
    if (report.entries.empty())
        return nullptr;
    // Returns a copy of the last entry, or nothing when the report is empty.
    return boost::make_shared<AddressResolutionReport::ReportEntry>(report.entries.back());
}

Outcome<int> SuiteServer::openSocket(const boost::shared_ptr<ResolvedAddresses>& addresses)
{
    const std::string address = currentAddressText(*addresses);
    AVEMO_LOG(LogInfo, "Opening socket to '%s'", address.c_str());
    boost::shared_ptr<ISocket> socket =
        m_socketFactory ? m_socketFactory->createSocket(addresses, m_entry.port, m_entry.networkTimeout, -1, -1)
                        : nullptr;
    if (!socket)
        return Outcome<int>::failure(Error(17, "Cannot create socket"));
    socket->setBinding(m_binding);
    // The result is the outcome of the open; the socket itself is not kept.
    return socket->open();
}

} // namespace Avemo
