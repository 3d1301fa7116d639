#pragma once
// Upload throughput over one TCP connection: announces an upload with
// "UPLOAD size duration interval", sends that many bytes (the command line
// included) of random payload in adaptive chunks, reads the server's reply,
// and announces the next upload, until the stage stops. What counts is
// what the peer acknowledged, as the kernel counts it (TransferMeter), read
// on the report clock also while the connection waits for its reply; the
// command lines are no payload.
//
// The first 300 ms after the connection's first command fill the socket
// buffers and are not counted. Chunks are slices of the suite's payload
// buffer: the write path copies and allocates nothing, and makes no system
// call but the write.
#include "suite/stages/Stage.h"

#include <boost/shared_ptr.hpp>
#include <atomic>
#include <cstdint>

namespace Avemo {

namespace EngineStats {
class ConnectionStats;
}

class StageUploadTCP : public Stage {
public:
    static constexpr int64_t WarmUpMicros = 299999;
    static constexpr int64_t AdaptationDelayMicros = 2000000;

    StageUploadTCP(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                   boost::shared_ptr<ThroughputCalculator> calculator,
                   boost::shared_ptr<EngineStats::ConnectionStats> connectionStats,
                   boost::shared_ptr<ConnectionResolver> resolver, boost::weak_ptr<IProgressListener> listener);

    void run() override;
    int type() override { return 3; }
    void finish() override;
    // Not closed and not stopped; the loops test the calculator themselves.
    // Hides the base's test, which also asks the calculator.
    bool isRunning();
    // Whether the connection has sent a whole request and has not read its
    // reply: true from the end of the payload until a reply is read (a read
    // that failed or ended without a byte leaves it so).
    bool isAwaitingReply() const { return m_awaitingReply.load(std::memory_order_acquire); }
    // The suite clock's time at which the request now awaiting its reply was
    // sent whole (meaningful while isAwaitingReply).
    int64_t awaitingSince() const { return m_awaitingSince.load(std::memory_order_acquire); }

private:
    std::atomic<int64_t> m_awaitingSince{0};
    std::atomic<bool> m_awaitingReply{false};
};

} // namespace Avemo
