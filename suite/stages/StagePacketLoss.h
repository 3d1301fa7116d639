#pragma once
// The packet-loss stage: how many numbered UDP datagrams sent to the test
// server arrive there. It registers a loss id through its receive stage
// (a TCP control connection of its own), sends "LOSS" datagrams at the
// configured pace until the planned count is sent or the stage passes its
// send cutoff, waits (bounded) until the receive stage has the server's
// final counts, and completes with them. With UDP latency on, the server's
// echoes of the datagrams are kept as latency measurements as well.
//
// Threads: run() is the stage's one worker (the threaded stage runs no
// monitor for it); the receive stage polls on a thread of its own, the echo
// receiver reads on another. close() may come from any thread.
#include "suite/stages/LossDatagramSender.h"
#include "suite/stages/Stage.h"
#include "suite/stages/StagePacketLossReceive.h"

#include <boost/shared_ptr.hpp>

namespace Avemo {

class StagePacketLoss : public Stage {
public:
    StagePacketLoss(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                    boost::shared_ptr<ThroughputCalculator> calculator, boost::shared_ptr<ConnectionResolver> resolver,
                    boost::weak_ptr<IProgressListener> listener);

    void run() override;
    int type() override { return 5; }
    void close() override;

private:
    // Not closed, the stage's time not up, and its progress not past the cutoff.
    bool maySend();
    // Waits for the receive stage's last counts; a loop that overruns its
    // bound is closed, which ends it within one reply's time-out.
    void waitForCounts();
    void complete(const Reading& reading);

    boost::shared_ptr<LossSendProgress> m_progress;
    boost::shared_ptr<StagePacketLossReceive> m_receive;
};

} // namespace Avemo
