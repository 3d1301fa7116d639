#pragma once
// Turns the byte counts that the connections of a stage report into the
// stage's progress and speed. Every time-dependent operation has a form that
// takes the time as an argument and reads no clock, so its numbers can be
// checked from tables; the plain forms read the engine clock and forward.
//
// Locking: one recursive lock per calculator, held for every operation. The
// threaded stage takes its own lock before this one, and this one before the
// suite's. isFinished and progress are read without the lock: transfer loops
// poll them on every read.
#include "suite/InvalidTimestampNotice.h"
#include "suite/Reading.h"
#include "suite/ReadingSamples.h"
#include "suite/StableStop.h"
#include "suite/SuiteClock.h"
#include "suite/Threading.h"

#include <boost/shared_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace Avemo {

class ThroughputCalculator {
public:
    static constexpr double DefaultSampleStep = 0.05;
    static constexpr double DefaultMinSampleAdvance = 0.04;
    // A pause between two counted events far longer than any report or tick
    // interval: nothing of the engine ran (the process was stopped).
    static constexpr int64_t StallMicros = 500000;

    // One connection's share of a count.
    struct ConnectionBytes {
        uint32_t threadId = 0; // names the connection in its records
        int64_t bytes = 0;
    };

    struct AddResult {
        bool ok = false;                                 // false for the call that starts the measurement
        boost::shared_ptr<InvalidTimestampNotice> notice; // the clock ran backwards; may be empty
        Reading reading;
    };

    ThroughputCalculator(IThreadFactory& threads, boost::shared_ptr<SuiteClock> clock,
                         boost::shared_ptr<StableStop> stableStop, int64_t bytesPerConnection,
                         int64_t durationSeconds, int64_t minDurationSeconds, uint8_t connectionCount,
                         uint32_t stageType, bool recordConnections, int64_t recordingIntervalMs,
                         uint32_t measuredBy);
    virtual ~ThroughputCalculator() = default;

    // n bytes moved since the caller's previous call, which was at `since`
    // (engine time; 0: unknown, as if they all moved just now). The first
    // call of a stage only starts the clock: its bytes are not counted and
    // ok is false; so are those of a call after the stage ended in a stall
    // (below). A later call spreads its bytes evenly over the time they
    // took: the part moved before the start is not counted, and a sample
    // taken meanwhile gets the part moved before it.
    virtual AddResult addBytes(int64_t n, int64_t since = 0);
    // The bytes of several connections, all moved since `since`, counted as
    // one addBytes of their sum (one update, one lock); each connection's
    // share goes to its own record.
    virtual AddResult addConnectionBytes(const std::vector<ConnectionBytes>& counts, int64_t since);
    // A running total measured over elapsedMicros (the server's own count).
    // (0, 0) after samples were taken restarts the measurement. Ignored once
    // the stage's progress is full, or its time ran out in a stall (update).
    virtual void setTotal(int64_t totalBytes, int64_t elapsedMicros);
    // The source of the measurement is lost for good: samples, start and
    // reading go (progress 0, so nobody takes a figure from it) and later
    // totals are ignored.
    virtual void abandon();
    virtual double progress();
    virtual Reading reading();
    // More connections failed than the stage has, or stopped, or full progress.
    virtual bool isFinished();
    virtual void refresh();
    virtual void setEstimator(bool useMaxHalfWindow);
    // n samples over the stage's progress; 0 keeps the current grid.
    virtual void setSampleRate(uint32_t n);
    virtual int64_t targetBytes();
    virtual int64_t durationMicros();
    // Signed 16-bit counters; -1 means unknown. received counts distinct
    // datagrams (the server's duplicates already taken out).
    virtual void updatePacketCounts(int16_t sent, int16_t received, int16_t duplicates, int16_t maxId);
    // The server's counts contradicted what was sent: received, duplicate
    // and highest-id counters become unknown and stay so. True the first time.
    bool refusePacketCounts();
    virtual void setConnectionCount(uint8_t n);

    // The same operations at a given time (microseconds of the engine clock).
    // threadId names the connection in the per-connection record.
    AddResult addBytesAt(int64_t n, int64_t now, uint32_t threadId, int64_t since = 0);
    AddResult addConnectionBytesAt(const ConnectionBytes* counts, size_t size, int64_t now, int64_t since);
    void setTotalAt(int64_t totalBytes, int64_t elapsedMicros, int64_t now, uint32_t threadId);
    void updatePacketCountsAt(int16_t sent, int16_t received, int16_t duplicates, int16_t maxId, int64_t now);
    // Refreshes the reading at now (now <= 0: the clock's time). A frozen
    // update moves only progress and flags: for values that came from the server.
    // When the stage's time ran out while nothing of the engine ran (no
    // count or update for StallMicros, as when the process was stopped),
    // the stage ends at full progress with the figures it had measured
    // before: what the kernel did meanwhile cannot be told from the link's
    // idling for the client's sake.
    boost::shared_ptr<InvalidTimestampNotice> update(int64_t now, bool frozen);

    bool isStarted();
    // Engine time of the latest running total taken (0: none yet).
    int64_t lastTotalTime();
    int64_t startTime();
    void setStartTime(int64_t t);
    void recordFailure();
    uint16_t failureCount();
    bool failureLimitExceeded();
    void markStopped();
    void setPacketMode(bool packetMode);

    // Progress of `bytes` after `elapsed` microseconds (0: the current elapsed time).
    double computeProgress(int64_t bytes, int64_t elapsed);
    std::deque<ThroughputSample> samples();

    // The mean of the fastest two thirds of the sample speeds after the two
    // fastest are dropped; 0 with fewer than 4 samples.
    static int64_t trimmedMean(const std::deque<ThroughputSample>& samples);

private:
    int64_t clockNow() const;
    // The unlocked cores; callers hold m_lock.
    double progressOf(int64_t bytes, int64_t elapsed) const;
    boost::shared_ptr<InvalidTimestampNotice> updateLocked(int64_t now, bool frozen);
    // True once the stage ended in a stall (see update); the first time, the
    // reading becomes final with the figures of before the stall.
    bool endsInStall(int64_t now);
    boost::shared_ptr<InvalidTimestampNotice> checkBackwards(int64_t now);
    int64_t reportedSpeed(int64_t now);
    int64_t currentSpeed();
    void takeSample(int64_t now);
    // Adds to every sample taken after `from` the part of `bytes`, moved
    // evenly from `from` to `now`, that came before it; true when any changed.
    bool spreadOverSamples(int64_t bytes, int64_t from, int64_t now);
    void recomputeEstimates();
    int64_t computeMaxHalfWindow();
    void recordConnection(int64_t n, uint32_t threadId);
    void publish();

    boost::shared_ptr<ILock> m_lock;
    boost::shared_ptr<SuiteClock> m_clock;
    boost::shared_ptr<StableStop> m_stableStop;
    std::deque<ThroughputSample> m_samples;
    int64_t m_bytesPerConnection;
    int64_t m_duration;
    int64_t m_minDuration;
    int64_t m_elapsed = 0;
    int64_t m_startTime = 0;
    int64_t m_elapsedOrigin = 0;
    int64_t m_lastTime = 0;
    int64_t m_lastTotalTime = 0;
    int64_t m_bytes = 0;
    uint8_t m_connectionCount;
    Reading m_reading;
    int64_t m_trimmedMeanSpeed = 0;
    int64_t m_maxHalfWindowSpeed = 0;
    bool m_useMaxHalfWindow = false;
    double m_sampleStep = DefaultSampleStep;
    double m_minSampleAdvance = DefaultMinSampleAdvance;

    struct ConnectionRecorder {
        bool enabled = false;
        int64_t interval = 0; // milliseconds
        std::map<uint32_t, ConnectionSample> latest;
        std::map<uint32_t, int64_t> pending; // bytes since the thread's latest record
        std::deque<ConnectionSample> queue;
    } m_connectionTimeline;

    bool m_timestampInvalid = false;
    uint16_t m_failures = 0;
    bool m_stopped = false;
    bool m_packetMode = false;
    bool m_abandoned = false;
    bool m_packetCountsRefused = false;
    bool m_endedInStall = false;

    // Mirrors for the lock-free readers, written under the lock.
    std::atomic<bool> m_finished{false};
    std::atomic<double> m_progress{0.0};
};

// A small number that names the calling thread in connection records.
uint32_t currentThreadId();

} // namespace Avemo
