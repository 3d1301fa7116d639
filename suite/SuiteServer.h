#pragma once
// One test server as the engine reaches it: its host name resolved once, the
// addresses optionally checked by connecting to them, and a report of every
// step. A suite's resolver cache holds one per host for the suite's life.
#include "suite/BindSetting.h"
#include "suite/Error.h"
#include "suite/INameResolver.h"
#include "suite/ISocketFactory.h"
#include "suite/Outcome.h"
#include "suite/ResolvedAddresses.h"
#include "suite/Threading.h"
#include "suite/config/ServerEntry.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace Avemo {

// The steps of one host's resolution, in order.
struct AddressResolutionReport {
    struct ReportEntry {
        std::string address; // the address tried; empty for a failure before any address
        Error error;         // no error for the step that succeeded
    };
    std::vector<ReportEntry> entries;
};

class SuiteServer {
public:
    enum State : uint32_t { NotResolved = 0, Resolving = 1, Resolved = 2, Failed = 3 };

    // binding: the suite's, which the probe connections take like every
    // other socket of the suite.
    SuiteServer(boost::shared_ptr<ILock> lock, boost::shared_ptr<ISocketFactory> socketFactory,
                boost::shared_ptr<INameResolver> nameResolver, const ServerEntry& entry, const BindSetting& binding);
    virtual ~SuiteServer() = default;

    // Resolves on the first call only and returns the state reached. Holds
    // the lock throughout, so concurrent first users wait for one resolution.
    uint32_t resolve();
    uint32_t state();
    // Empty unless resolved; the current entry is the address in use.
    boost::shared_ptr<ResolvedAddresses> addresses();
    // The report once resolution has ended, else empty.
    AddressResolutionReport resolutionReport();
    // A copy of the report's last entry; empty for an empty report.
    static boost::shared_ptr<AddressResolutionReport::ReportEntry> lastReportEntry(
        const AddressResolutionReport& report);

    // Connects a TCP socket to the list's current address with the server's
    // port and time-out, from the suite's source binding; the socket closes
    // again when the result is released.
    virtual Outcome<int> openSocket(const boost::shared_ptr<ResolvedAddresses>& addresses);

private:
    void succeed(const boost::shared_ptr<ResolvedAddresses>& addresses);
    void fail(const Error& error);

    boost::shared_ptr<ILock> m_lock;
    boost::shared_ptr<ISocketFactory> m_socketFactory;
    boost::shared_ptr<INameResolver> m_nameResolver;
    ServerEntry m_entry;
    BindSetting m_binding;
    uint32_t m_state;
    boost::shared_ptr<ResolvedAddresses> m_addresses;
    AddressResolutionReport m_report;
};

} // namespace Avemo
