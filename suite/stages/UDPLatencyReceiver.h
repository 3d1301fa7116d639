#pragma once
// Reads the test server's "RECV" echoes of the packet-loss datagrams from
// the UDP socket they were sent from: each echo is a latency measurement
// (its arrival as the kernel stamped it, whenever this thread came to read
// it, minus the time the datagram carried) and brings the server's counts,
// which go to the calculator once judged against what was sent. An echo of
// a datagram whose sending a stop of the process may have held up is no
// measurement (it would time the stop); its counts still count.
//
// Only echoes of the datagrams sent are measurements, one per datagram at
// most (LossEchoCheck): the socket takes datagrams from any address and port
// (a server may answer from another of its own), so anyone can send to it,
// and made-up echoes must neither become latencies nor grow the list.
//
// Threads: run() on a thread of its own; stop() and the measurement
// accessors from the stage's threads. stop() closes the socket, which wakes
// a blocked read; reads are also bounded, so the receiver ends by itself
// once its calculator has finished even when no echo comes.
#include "suite/Threading.h"
#include "suite/stats/LoadedLatencyMeasurement.h"

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace Avemo {

class ISocket;
class Suite;
class ThroughputCalculator;
struct LossSendProgress;

class UDPLatencyReceiver : public Runnable {
public:
    // progress is that of the loop that sends from the socket; the
    // measurements are stored under measurementType.
    UDPLatencyReceiver(const boost::shared_ptr<Suite>& suite, boost::shared_ptr<ISocket> socket,
                       const boost::shared_ptr<ThroughputCalculator>& calculator,
                       boost::shared_ptr<const LossSendProgress> progress, int32_t measurementType);

    void run() override;
    void stop();
    bool hasMeasurements();
    std::deque<EngineStats::LoadedLatency::Measurement> takeMeasurements();
    // stop(), then the measurements into the suite's statistics (replacing
    // the list stored before under the same type), if there are any. Copied
    // and stored under the receiver's lock, so of two calls the later one
    // stores the list as it ended.
    void stopAndStore();

private:
    // A calculator that is gone or finished, a suite that is gone, or stop().
    bool shouldEnd();

    boost::shared_ptr<ILock> m_lock;
    boost::weak_ptr<Suite> m_suite;
    boost::shared_ptr<ISocket> m_socket;
    boost::weak_ptr<ThroughputCalculator> m_calculator;
    boost::shared_ptr<const LossSendProgress> m_progress;
    int32_t m_measurementType;
    std::atomic<bool> m_stopped{false};
    std::deque<EngineStats::LoadedLatency::Measurement> m_measurements;
    // By sequence number: the datagram's echo is among the measurements.
    std::vector<bool> m_answered;
    // Echoes of datagrams whose sending a stop of the process may have held
    // up, which they would have timed too; whether the log said that they were all there was.
    int32_t m_stopLosses = 0;
    bool m_stopLossesReported = false;
    // The suite clock's time and the wall clock's at construction: they turn
    // an echoed suite-clock time into a wall-clock one.
    std::pair<int64_t, int64_t> m_clockAnchor;
};

} // namespace Avemo
