#pragma once
// Test helpers: a name resolver that answers from a table of numeric
// addresses, and a socket factory whose sockets "connect" only to the
// addresses it is told accept. Nothing touches the network.
#include "suite/INameResolver.h"
#include "suite/ISocket.h"
#include "suite/ISocketFactory.h"
#include "suite/ResolvedAddresses.h"

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace KestrunTest {

struct NameTable {
    std::map<std::string, std::vector<std::string>> hosts;
    std::atomic<int> resolutions{0};
};

class FakeNameResolver : public Avemo::INameResolver {
public:
    explicit FakeNameResolver(boost::shared_ptr<NameTable> table) : m_table(std::move(table)) {}
    boost::shared_ptr<Avemo::ResolvedAddresses> resolve(const std::string& host) override;

private:
    boost::shared_ptr<NameTable> m_table;
};

struct SocketRecord {
    bool udp = false;
    std::string address;
    uint16_t port = 0;
    uint8_t timeout = 0;
    int sendBuffer = 0;
    int receiveBuffer = 0;
    // Set when the socket is opened.
    uint8_t transferFlags = 0;
    Avemo::BindSetting binding;
};

class FakeSocketFactory : public Avemo::ISocketFactory {
public:
    FakeSocketFactory();

    boost::shared_ptr<Avemo::ISocket> createSocket(const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses,
                                                   uint16_t port, uint8_t timeoutSeconds, int sendBufferSize,
                                                   int receiveBufferSize) override;
    boost::shared_ptr<Avemo::ISocket> createUdpSocket(const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses,
                                                      uint16_t port, uint8_t timeoutSeconds) override;
    boost::shared_ptr<Avemo::ISocket> createSocketFromDescriptor(int) override { return nullptr; }
    boost::shared_ptr<Avemo::INameResolver> createNameResolver() override;
    Avemo::InterfaceInfo interfaceInfoFor(const std::string&, uint16_t) override { return {}; }

    // Addresses whose sockets open; every other open is refused.
    void accept(const std::string& address);
    // Makes createSocket and createUdpSocket return nothing.
    void failCreation() { m_failCreation = true; }

    std::vector<SocketRecord> opened();
    int resolversMade() const { return m_resolversMade; }

    boost::shared_ptr<NameTable> names;

private:
    friend class FakeSocket;
    boost::shared_ptr<Avemo::ISocket> make(bool udp, const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses,
                                           uint16_t port, uint8_t timeout, int sendBuffer, int receiveBuffer);
    Avemo::Outcome<int> open(const SocketRecord& record);

    std::mutex m_mutex;
    std::set<std::string> m_accepting;
    std::vector<SocketRecord> m_opened;
    std::atomic<int> m_resolversMade{0};
    std::atomic<bool> m_failCreation{false};
};

} // namespace KestrunTest
