/*
 * Fakes name resolution and socket opening without a network. Resolvers made by the factory share
 * its NameTable: each lookup is counted there and answered from the host map. Each socket copies
 * its creation parameters into a SocketRecord; on open() it also copies its transfer flags and
 * binding, then asks the factory, which accepts only addresses registered with accept() and
 * appends each accepted record to the list that opened() returns. The accepting set and the opened
 * list share one mutex, so tests may open sockets from several threads.
 */
#include "FakeNetwork.h"
#include "support/NumericAddresses.h"

#include <boost/make_shared.hpp>
#include <cstring>
#include <netdb.h>

namespace KestrunTest {

// Lookups are counted even when the host is unknown; an unknown host returns null and leaves the
// EAI_NONAME error, which fromGaiError maps to code 26.
boost::shared_ptr<Avemo::ResolvedAddresses> FakeNameResolver::resolve(const std::string& host)
{
    ++m_table->resolutions;
    auto found = m_table->hosts.find(host);
    if (found == m_table->hosts.end()) {
        m_lastError = Avemo::Error::fromGaiError(EAI_NONAME);
        return nullptr;
    }
    // The table's address strings are turned into resolved addresses as they stand.
    return numericAddresses(found->second);
}

// Only a reference to the factory is held, so the factory must outlive every socket it makes.
class FakeSocket : public Avemo::ISocket {
public:
    FakeSocket(FakeSocketFactory& factory, SocketRecord record) : m_factory(factory), m_record(std::move(record)) {}

    std::string peerAddressText() override { return m_record.address; }
    uint16_t port() override { return m_record.port; }
    bool isOpen() override { return m_open; }
    // Connected simply mirrors open; there is no separate connect step.
    bool isConnected() override { return m_open; }
    Avemo::Outcome<int> open() override
    {
        // Flags and binding are copied at open() rather than at creation, so settings applied
        // between creation and open appear in the record.
        m_record.transferFlags = transferFlags();
        m_record.binding = binding();
        Avemo::Outcome<int> result = m_factory.open(m_record);
        // A refused open leaves the socket closed and returns the factory's failure unchanged.
        m_open = result.ok;
        return result;
    }
    // Reads report 0 bytes and writes report the whole length as sent; no data is kept.
    Avemo::Outcome<int> read(void*, size_t, bool, bool) override { return Avemo::Outcome<int>::success(0); }
    Avemo::Outcome<int> write(const void*, size_t length, bool, bool) override
    {
        return Avemo::Outcome<int>::success(static_cast<int>(length));
    }
    void close() override { m_open = false; }
    int descriptor() override { return -1; }

private:
    FakeSocketFactory& m_factory;
    SocketRecord m_record;
    std::atomic<bool> m_open{false};
};

FakeSocketFactory::FakeSocketFactory() : names(boost::make_shared<NameTable>()) {}

boost::shared_ptr<Avemo::ISocket> FakeSocketFactory::make(bool udp,
                                                          const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses,
                                                          uint16_t port, uint8_t timeout, int sendBuffer,
                                                          int receiveBuffer)
{
    // The failCreation check comes before the addresses are read, so no socket is made and nothing
    // is recorded.
    if (m_failCreation)
        return nullptr;
    SocketRecord record;
    record.udp = udp;
    // If the current address has no text, the record holds an empty string, which open() refuses
    // unless "" was accepted.
    Avemo::Outcome<std::string> text = addresses->currentAddressText();
    record.address = text.ok ? text.value : "";
    record.port = port;
    record.timeout = timeout;
    record.sendBuffer = sendBuffer;
    record.receiveBuffer = receiveBuffer;
    return boost::make_shared<FakeSocket>(*this, record);
}

boost::shared_ptr<Avemo::ISocket> FakeSocketFactory::createSocket(
    const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses, uint16_t port, uint8_t timeoutSeconds,
    int sendBufferSize, int receiveBufferSize)
{
    return make(false, addresses, port, timeoutSeconds, sendBufferSize, receiveBufferSize);
}

boost::shared_ptr<Avemo::ISocket> FakeSocketFactory::createUdpSocket(
    const boost::shared_ptr<Avemo::ResolvedAddresses>& addresses, uint16_t port, uint8_t timeoutSeconds)
{
    // UDP sockets take no buffer sizes, so the record holds -1 for both.
    return make(true, addresses, port, timeoutSeconds, -1, -1);
}

boost::shared_ptr<Avemo::INameResolver> FakeSocketFactory::createNameResolver()
{
    ++m_resolversMade;
    // Every resolver shares the factory's one table, so hosts added later are seen by resolvers
    // made earlier, and all their lookups add to one count.
    return boost::make_shared<FakeNameResolver>(names);
}

void FakeSocketFactory::accept(const std::string& address)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_accepting.insert(address);
}

std::vector<SocketRecord> FakeSocketFactory::opened()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // A copy is returned under the lock, so callers can inspect it while other sockets keep
    // opening.
    return m_opened;
}

Avemo::Outcome<int> FakeSocketFactory::open(const SocketRecord& record)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // An address not accepted fails with code 17, subcode 111 and "Connection refused", and is not
    // added to the opened list.
    if (!m_accepting.count(record.address))
        return Avemo::Outcome<int>::failure(Avemo::Error(17, 111, "Connection refused"));
    // Only accepted opens are recorded, in the order they happened.
    m_opened.push_back(record);
    return Avemo::Outcome<int>::success(0);
}

} // namespace KestrunTest
