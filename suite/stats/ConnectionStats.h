#pragma once
// What one connection of a transfer stage did: the server it reached, when
// it opened and closed, and how many bytes it moved in each sampling interval.
#include "suite/JsonSerializable.h"
#include "suite/Threading.h"
#include "suite/config/ServerEntry.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <deque>

namespace Avemo::EngineStats {

class AggregateConnectionStats;

class ConnectionStats : public JsonSerializable {
public:
    struct Sample {
        int64_t time = 0;  // the stage's elapsed time, microseconds
        int64_t bytes = 0; // moved since the previous sample
    };

    ConnectionStats(boost::weak_ptr<AggregateConnectionStats> parent, int64_t sampleInterval,
                    boost::shared_ptr<ILock> lock);

    void setOpenedAt(int64_t time);
    int64_t openedAt();
    // The first close wins.
    void setClosedAt(int64_t time);
    int64_t closedAt();
    void setServer(const ServerEntry& entry);
    ServerEntry server();
    std::deque<Sample> samples();

    // Adds the bytes moved up to `time`. A record is made at the first call,
    // when forced, or once sampleInterval has passed since the last record;
    // otherwise the bytes wait for the next record. A closed connection takes
    // no more samples.
    void addSample(int64_t time, int64_t bytes, bool force);

    // Bytes of all records plus those still waiting for one.
    int64_t totalBytes();

    JsonTree toJson() const override;

private:
    boost::weak_ptr<AggregateConnectionStats> m_parent;
    int64_t m_sampleInterval;
    boost::shared_ptr<ILock> m_lock;
    int64_t m_openedAt = 0;
    int64_t m_closedAt = 0;
    ServerEntry m_server;
    std::deque<Sample> m_samples;
    int64_t m_pendingBytes = 0;
    int64_t m_lastSampleTime = 0;
};

} // namespace Avemo::EngineStats
