#pragma once
// The counting side of the packet-loss stage: a TCP control connection of its
// own that registers the loss id with the test server ("INITPLOSS", else
// "ME <id> <id>") and then asks every 200 ms how many datagrams arrived
// ("PLOSS"), feeding the counts into the stage's throughput calculator and
// the stage's listener, until the stage's time is up or every datagram the
// sender sent has been counted.
//
// Threads: registration runs on the sender's thread, the polling loop on a
// thread of its own; the sender hands over the expected count (an atomic)
// and waits, bounded, on the finished semaphore. The latest reading is kept
// under a lock, since a sender that stopped waiting may read it while the
// loop still writes it.
#include "suite/Reading.h"
#include "suite/Threading.h"
#include "suite/stages/PacketLossProtocol.h"
#include "suite/stages/Stage.h"

#include <boost/shared_ptr.hpp>
#include <atomic>
#include <cstdint>

namespace Avemo {

struct LossSendProgress;

class StagePacketLossReceive : public Stage {
public:
    enum class Registration {
        Registered,
        Refused, // the server refused both ways of registering
        Failed,  // no connection or no greeting; the error has been reported
    };

    StagePacketLossReceive(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                           boost::shared_ptr<ThroughputCalculator> calculator,
                           boost::shared_ptr<ConnectionResolver> resolver, boost::weak_ptr<IProgressListener> listener,
                           boost::shared_ptr<const LossSendProgress> progress);

    // Connects, greets and registers the id.
    Registration registerLoss(int32_t id);
    // One "PLOSS" exchange; unknown counts and the reason on failure.
    Outcome<PacketLossCounts> queryPacketLoss();
    // The polling loop.
    void run() override;
    int type() override { return 5; }

    void setExpectedCount(int32_t count);
    // True when the polling loop ended within the time.
    bool waitFinished(int64_t timeoutMicros);
    Reading reading();

private:
    // Sends a registration line; true when its reply is no refusal.
    bool accepted(const std::string& line);
    void storeReading(const Reading& reading);

    // The sender's, which the server's counts are judged against.
    boost::shared_ptr<const LossSendProgress> m_progress;
    std::atomic<int32_t> m_expectedCount{0};
    boost::shared_ptr<ILock> m_readingLock;
    Reading m_reading;
    boost::shared_ptr<ISemaphore> m_finished;
};

} // namespace Avemo
