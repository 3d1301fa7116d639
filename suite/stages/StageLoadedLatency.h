#pragma once
// Latency while the line is loaded: beside a download or upload stage, one
// more connection to the test server carries bursts of "PING" lines at random
// pauses, and a reader on a thread of its own times every reply. A reply is
// matched to its ping by PingPairing: by the stamp it repeats, in whatever
// words; one that repeats the stamp of no outstanding ping (a late reply) is
// no measurement, nor, from a server that repeats stamps, a line without one
// (a notice of its own). Replies come in the order of their pings, so a reply
// without a stamp from a server that never gives one ("PONG", "OK") answers
// the oldest outstanding ping, a refusal ("ERROR") answers it without a
// measurement, and pings older than an answered one get no reply any more.
// A reply is timed at its arrival as the kernel stamped it, so that neither
// a busy scheduler nor a stop of the process between its arrival and its
// read is timed. A ping whose sending a stop held up timed the stop as
// well, and one out while the process was stopped has no known arrival
// (the kernel merges a segment that waits unread with those that come
// after it and keeps the latest stamp): no measurement either (said once in
// the log when the stage ends).
// Lines that came with the greeting answer no ping. The measurements go to
// the suite's statistics
// under "tcpDownload" or "tcpUpload" when the stage is closed or stopped, or
// when the sender ends on its own.
//
// What the stage keeps is bounded by its length: pings go out at most once
// per millisecond on average (a pause of 0 would otherwise send them as fast
// as the socket takes them), and no more than one per millisecond of the
// stage's duration are sent at all; only outstanding pings are remembered.
// Every measurement is kept for the result that is printed and saved, so
// their number must follow from the stage, not from the configured pause.
//
// Nothing here ever fails the stage it accompanies: each failure costs a
// warning only. A connection or greeting that fails, or a read that fails,
// ends this measurement; a send that fails ends its burst, and the next
// burst follows the pause. A closed or stopped stage has not failed, so its
// sender and reader end without a word.
//
// Threads: the sender (the stage's own thread) and the reply reader. The ping
// lock guards the outstanding pings and the measurements;
// close() and stop() come from any thread and take it too. Lock order: the
// accompanied stage's lock (held by whoever closes), then the ping lock, then
// the suite's statistics. The suite's lock is taken only for random draws,
// never under the ping lock.
#include "suite/stages/PingPairing.h"
#include "suite/stages/Stage.h"
#include "suite/stats/LoadedLatencyMeasurement.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

namespace Avemo {

class ILock;
class ISemaphore;

class StageLoadedLatency : public Stage, public boost::enable_shared_from_this<StageLoadedLatency> {
public:
    static constexpr size_t ReplyReadSize = 4096;

    // Reads the replies of the stage's connection and hands each line to the
    // stage; ends on a failed or empty read, or when the socket or the stage
    // is gone.
    class TCPLatencyReceiver : public Runnable {
    public:
        // skipFirstLine: the first line completed is the rest of one that
        // came before any ping was sent.
        TCPLatencyReceiver(boost::weak_ptr<ISocket> socket, boost::weak_ptr<StageLoadedLatency> stage,
                           bool skipFirstLine = false);
        ~TCPLatencyReceiver() override;
        void run() override;

    private:
        boost::weak_ptr<ISocket> m_socket;
        boost::weak_ptr<StageLoadedLatency> m_stage;
        bool m_skipFirstLine;
    };

    // config: a copy of the accompanied stage's configuration (type 9);
    // accompaniedStageType: 3 (download) or 4 (upload).
    StageLoadedLatency(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                       boost::shared_ptr<ThroughputCalculator> calculator,
                       boost::shared_ptr<ConnectionResolver> resolver, boost::weak_ptr<IProgressListener> listener,
                       int accompaniedStageType);
    ~StageLoadedLatency() override;

    // The sender.
    void run() override;
    void close() override;
    void stop() override;
    int type() override { return 0; }
    // The sender logs its failures with their context; none reaches a listener.
    void onError(const Error& error) override;

    // One decoded reply line that the kernel received at the suite-clock
    // time arrived: the measurement of the ping it answers, if any
    // (PingPairing); none for a ping sent before stoppedBefore (the reader
    // heard of a stop then). True when it is a refusal, which gets none.
    bool onReplyLine(const std::string& decoded, int64_t arrived, int64_t stoppedBefore = 0);

    // "tcpDownload" beside a download, else "tcpUpload".
    int32_t measurementType() const;

private:
    struct PingRecord {
        int32_t number = 0;
        int64_t writtenTime = 0; // suite clock, once the write returned; 0 until then
    };

    void sendBurst(int32_t& pingNumber);
    // Sleeps for the pause; close() and stop() cut it short.
    void pause();
    // Sleeps until the suite clock reaches the time; close() and stop() cut it short.
    void waitUntil(int64_t time);
    // Under the ping lock.
    void storeMeasurements();
    // Logs, once per new count, the replies to pings whose sending a stop
    // of the process held up. Not under the ping lock.
    void reportStopLosses();
    bool isEnded() const { return isClosed() || isStopped(); }

    boost::shared_ptr<ILock> m_pingLock;
    // Outstanding pings by their stamp (the suite clock when the line was
    // built; strictly increasing, so also in sending order).
    std::map<int64_t, PingRecord> m_pings;
    PingPairing m_pairing; // every ping sent, under the ping lock
    int32_t m_stopLosses = 0;         // replies to pings a stop held up; under the ping lock
    int32_t m_stopLossesReported = 0; // as far as logged; under the ping lock
    int64_t m_lastStamp; // the sender's alone
    int32_t m_maxPings; // the most pings one stage sends, and so the most measurements it keeps
    std::deque<EngineStats::LoadedLatency::Measurement> m_measurements;
    std::pair<int64_t, int64_t> m_clockAnchor; // suite clock, wall clock
    boost::weak_ptr<TCPLatencyReceiver> m_replyReader;
    int m_accompaniedStageType;
    bool m_greeted; // under the ping lock: a stage that never got so far has measured nothing
    boost::shared_ptr<ISemaphore> m_wake;
};

} // namespace Avemo
