/*
 * Turns the strategy's choice of server into an opened socket, or into a failure value.
 * chooseServer asks the strategy for a server, looks it up in the resolver cache and keeps its
 * addresses only when resolution reports Resolved. chooseServerToConnect also requires a current
 * address. openTcp and openUdp create a socket through the factory and pass it to open, which
 * applies the stage's transfer flags and the suite's binding before opening it. resolve stops
 * after chooseServer and returns the address text.
 */
#include "suite/ConnectionResolver.h"

namespace Avemo {

namespace {
// Builds an OpenedConnection whose ok stays false, for the early returns of openTcp and openUdp.
OpenedConnection failed(const Error& error)
{
    OpenedConnection result;
    result.error = error;
    return result;
}
} // namespace

ConnectionResolver::ConnectionResolver(boost::shared_ptr<ResolverCache> cache, const Config::Suite& suiteConfig,
                                       const Config::Stage& stageConfig,
                                       boost::shared_ptr<ISocketFactory> socketFactory,
                                       boost::shared_ptr<ConnectionStrategy> strategy)
    : m_cache(std::move(cache)), m_suiteConfig(suiteConfig), m_stageConfig(stageConfig),
      m_socketFactory(std::move(socketFactory)), m_strategy(std::move(strategy))
{
}

ConnectionResolver::Target ConnectionResolver::chooseServer()
{
    Target target;
    const ServerChoice choice = m_strategy->next();
    // A failed choice is passed on unchanged, and the cache is not consulted.
    if (!choice.ok) {
        target.error = choice.error;
        return target;
    }
    target.server = choice.server;
    target.suiteServer = m_cache->lookup(choice.server);
    // Addresses are taken only on a Resolved outcome; any other outcome leaves them empty, and the
    // last report entry then explains why.
    if (target.suiteServer->resolve() == SuiteServer::Resolved)
        target.addresses = target.suiteServer->addresses();
    if (!target.addresses) {
        target.error = resolutionError(*target.suiteServer);
        return target;
    }
    target.ok = true;
    return target;
}

ConnectionResolver::Target ConnectionResolver::chooseServerToConnect()
{
    Target target = chooseServer();
    // A resolved server may have no current address left to connect to; this is reported as a
    // resolution failure, explained the same way.
    if (target.ok && !target.addresses->current()) {
        target.ok = false;
        target.error = resolutionError(*target.suiteServer);
    }
    return target;
}

Error ConnectionResolver::resolutionError(SuiteServer& server)
{
    // Explain with the last step of the resolution.
    auto last = SuiteServer::lastReportEntry(server.resolutionReport());
    // Code 14 covers a report with no entries, so the caller still gets a message.
    return last ? last->error : Error(14, "Empty resolution report");
}

OpenedConnection ConnectionResolver::open(const Target& target, const boost::shared_ptr<ISocket>& socket,
                                          const char* openFailure, uint8_t extraTransferFlags)
{
    OpenedConnection result;
    // A null socket from the factory becomes error 17 before any setting is applied.
    if (!socket) {
        result.error = Error(17, "Cannot create socket.");
        return result;
    }
    // The stage's flags and this call's extra flags are OR'ed: stage 0x01 with extra 0x04 gives
    // 0x05.
    socket->setTransferFlags(static_cast<uint8_t>(m_stageConfig.transferFlags | extraTransferFlags));
    socket->setBinding(m_suiteConfig.bindSetting());
    const Outcome<int> opened = socket->open();
    if (!opened.ok) {
        // The socket's error becomes the cause, so describe() reads "Cannot open socket: "
        // followed by the cause's text.
        result.error = Error(17, openFailure, opened.error);
        return result;
    }
    // ok is set only here, once the socket is open; the result carries both the cache's
    // SuiteServer and the strategy's entry.
    result.ok = true;
    result.socket = socket;
    result.server = target.suiteServer;
    result.entry = target.server;
    return result;
}

OpenedConnection ConnectionResolver::openTcp(uint8_t extraTransferFlags)
{
    const Target target = chooseServerToConnect();
    if (!target.ok)
        return failed(target.error);
    // 0xFFFFFFFF, the unset buffer size, becomes -1: the system's default.
    return open(target,
                m_socketFactory->createSocket(target.addresses, target.server.port, m_stageConfig.networkTimeout,
                                              static_cast<int>(m_stageConfig.sendBufferSizeBytes),
                                              static_cast<int>(m_stageConfig.recvBufferSizeBytes)),
                "Cannot open socket", extraTransferFlags);
}

OpenedConnection ConnectionResolver::openUdp(uint8_t networkTimeoutSeconds)
{
    const Target target = chooseServerToConnect();
    if (!target.ok)
        return failed(target.error);
    // UDP takes its time-out from the caller rather than the stage, sets no buffer sizes and adds
    // no extra flags.
    return open(target,
                m_socketFactory->createUdpSocket(target.addresses, target.server.port, networkTimeoutSeconds),
                "Cannot open udp socket", 0);
}

Outcome<std::string> ConnectionResolver::resolve()
{
    const Target target = chooseServer();
    if (!target.ok)
        return Outcome<std::string>::failure(target.error);
    // Unlike the connect paths, this does not check for a current address.
    return target.addresses->currentAddressText();
}

// The list is replaced inside the strategy itself, so the next choice made through it sees the new
// servers.
void ConnectionResolver::setServers(const ServerEntry& server) { m_strategy->setServers(server); }

void ConnectionResolver::setServers(const std::vector<ServerEntry>& servers) { m_strategy->setServers(servers); }

} // namespace Avemo
