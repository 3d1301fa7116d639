/*
 * Asks a test server for the client's public address. A constructor either opens a socket of its
 * own or takes one given with a rotation key. lookup first fills the local interface fields, then
 * sends the letter-rotated GETIP, reads one reply line, undoes the rotation and parses it. Each
 * failure is logged and returns the fields gathered so far.
 */
#include "suite/IpLookup.h"

#include "suite/LetterRotation.h"
#include "suite/Logger.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <vector>

namespace Avemo {

namespace {
constexpr uint8_t LookupTimeoutSeconds = 10;
constexpr size_t LookupReplySize = 1024;
} // namespace

bool parseAddressReply(const std::string& text, std::string& address)
{
    std::vector<std::string> tokens;
    boost::split(tokens, text, boost::is_any_of(" \n"), boost::token_compress_off);
    if (tokens.size() < 2 || tokens[0] != "YOURIP" || tokens[1].empty())
        return false;
    address = tokens[1];
    return true;
}

IpLookup::IpLookup(const boost::shared_ptr<ResolvedAddresses>& addresses, const ServerEntry& entry,
                   boost::shared_ptr<ISocketFactory> socketFactory)
    : m_socketFactory(std::move(socketFactory)), m_rotationKey(0)
{
    if (!m_socketFactory)
        return;
    boost::shared_ptr<ISocket> socket = m_socketFactory->createSocket(addresses, entry.port, LookupTimeoutSeconds, -1, -1);
    // A null socket or a failed open leaves m_socket empty, and lookup then returns an empty
    // record.
    if (!socket)
        return;
    const Outcome<int> opened = socket->open();
    if (!opened.ok) {
        opened.error.logError("Can't open socket");
        return;
    }
    m_socket = socket;
}

IpLookup::IpLookup(boost::shared_ptr<ISocket> socket, boost::shared_ptr<ISocketFactory> socketFactory,
                   uint8_t rotationKey)
    : m_socket(std::move(socket)), m_socketFactory(std::move(socketFactory)), m_rotationKey(rotationKey)
{
}

NetworkInfo IpLookup::lookup()
{
    NetworkInfo info;
    // The factory is required here even though lookup does not call it.
    if (!m_socket || !m_socket->isOpen() || !m_socketFactory) {
        AVEMO_LOG(LogWarning, "No socket available for lookup");
        return info;
    }
    const InterfaceInfo local = m_socket->interfaceInfo();
    info.internalIp = local.localIp;
    info.interfaceName = local.interfaceName;
    info.macAddress = local.macAddress;

    std::string command = "GETIP\n";
    rotateLettersInString(command, m_rotationKey);
    // Whatever came before the request answers something else.
    m_socket->discardArrived();
    const Outcome<int> written = m_socket->write(command, false);
    if (!written.ok) {
        written.error.logError("Write failed");
        return info;
    }
    std::vector<uint8_t> reply(LookupReplySize, 0);
    const Outcome<int> got = m_socket->readLine(reply.data(), reply.size());
    if (!got.ok || got.value == 0) {
        (got.ok ? Error(21, "Could not read bytes from result") : got.error).logError("Read failed");
        return info;
    }
    // Only the got.value bytes read are decoded, at most the 1024 of the buffer.
    std::string text(reinterpret_cast<const char*>(reply.data()), static_cast<size_t>(got.value));
    unrotateLettersInString(text, m_rotationKey);
    if (!parseAddressReply(text, info.externalIp))
        AVEMO_LOG(LogWarning, "Failed parse up lookup response.");
    return info;
}

} // namespace Avemo
