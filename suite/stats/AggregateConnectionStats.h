#pragma once
// The connections of one transfer stage, the servers they reached, and a
// flag raised when a server not seen before appears (the runner then puts
// the server list into the next reading).
#include "suite/JsonSerializable.h"
#include "suite/Threading.h"
#include "suite/config/ServerEntry.h"
#include "suite/stats/ConnectionStats.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace Avemo::EngineStats {

class AggregateConnectionStats : public JsonSerializable,
                                 public boost::enable_shared_from_this<AggregateConnectionStats> {
public:
    static constexpr int64_t SampleIntervalMicros = 500000;

    explicit AggregateConnectionStats(boost::shared_ptr<IThreadFactory> threads);

    // A new record for one connection. Throws boost::bad_weak_ptr unless
    // this object is owned by a shared pointer.
    boost::shared_ptr<ConnectionStats> newConnection();
    void addServer(const ServerEntry& entry);
    // In ascending id order.
    std::vector<ServerEntry> servers();
    std::deque<boost::shared_ptr<ConnectionStats>> connections();

    bool newServerFlag() const { return m_newServerFlag.load() != 0; }
    void setNewServerFlag(bool raised) { m_newServerFlag.store(raised ? 1 : 0); }

    // Closed connections that moved bytes, and per server the bytes of those.
    JsonTree toJson() const override;

private:
    boost::shared_ptr<ILock> m_lock;
    std::deque<boost::shared_ptr<ConnectionStats>> m_connections;
    std::map<int32_t, ServerEntry> m_servers;
    boost::shared_ptr<IThreadFactory> m_threads;
    std::atomic<uint32_t> m_newServerFlag{0};
};

} // namespace Avemo::EngineStats
