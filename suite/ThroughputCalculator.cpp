#include "suite/ThroughputCalculator.h"

#include "suite/ScopedLock.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>
#include <sys/syscall.h>
#include <vector>

namespace Avemo {

namespace {

// Bytes per second over a span of microseconds, truncated. A span of 0 (the
// very first update) has no speed yet: 0, never a division by zero.
int64_t perSecond(int64_t bytes, int64_t micros)
{
    if (micros <= 0)
        return 0;
    return static_cast<int64_t>(static_cast<double>(bytes) / (static_cast<double>(micros) / 1000000.0));
}

} // namespace

uint32_t currentThreadId()
{
    thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

ThroughputCalculator::ThroughputCalculator(IThreadFactory& threads, boost::shared_ptr<SuiteClock> clock,
                                           boost::shared_ptr<StableStop> stableStop, int64_t bytesPerConnection,
                                           int64_t durationSeconds, int64_t minDurationSeconds,
                                           uint8_t connectionCount, uint32_t stageType, bool recordConnections,
                                           int64_t recordingIntervalMs, uint32_t measuredBy)
    : m_lock(threads.createLock()),
      m_clock(std::move(clock)),
      m_stableStop(std::move(stableStop)),
      m_bytesPerConnection(bytesPerConnection),
      m_duration(durationSeconds * 1000000),
      m_minDuration(minDurationSeconds * 1000000),
      m_connectionCount(connectionCount)
{
    m_reading.stageType = stageType;
    m_reading.measuredBy = measuredBy;
    m_connectionTimeline.enabled = recordConnections;
    m_connectionTimeline.interval = recordingIntervalMs;
}

int64_t ThroughputCalculator::clockNow() const { return m_clock ? m_clock->now() : 0; }

// The plain forms read the clock under the lock. Connections and the
// monitor update one calculator from their own threads: a time read before
// waiting for the lock can be older than one another thread counted in the
// meantime, which would move the measurement backwards and look like a clock
// running backwards.
ThroughputCalculator::AddResult ThroughputCalculator::addBytes(int64_t n, int64_t since)
{
    ScopedLock guard(m_lock);
    return addBytesAt(n, clockNow(), m_connectionTimeline.enabled ? currentThreadId() : 0, since);
}

ThroughputCalculator::AddResult ThroughputCalculator::addBytesAt(int64_t n, int64_t now, uint32_t threadId,
                                                                 int64_t since)
{
    const ConnectionBytes one{threadId, n};
    return addConnectionBytesAt(&one, 1, now, since);
}

ThroughputCalculator::AddResult ThroughputCalculator::addConnectionBytes(const std::vector<ConnectionBytes>& counts,
                                                                         int64_t since)
{
    ScopedLock guard(m_lock);
    return addConnectionBytesAt(counts.data(), counts.size(), clockNow(), since);
}

ThroughputCalculator::AddResult ThroughputCalculator::addConnectionBytesAt(const ConnectionBytes* counts, size_t size,
                                                                           int64_t now, int64_t since)
{
    ScopedLock guard(m_lock);
    AddResult result;
    int64_t n = 0;
    for (size_t i = 0; i < size; ++i)
        n += counts[i].bytes;
    if (m_startTime == 0) {
        // The first report only starts the clock: its bytes were moved before
        // the measurement began and would inflate the first speeds.
        m_startTime = m_elapsedOrigin = m_lastTime = now;
    } else if (!endsInStall(now)) {
        // Connections report in turn, each with the bytes of its own last
        // interval; the first report of every other connection reaches back
        // before the start. Only the part after the start is measured.
        int64_t after = 1;
        int64_t over = 1;
        if (since > 0 && since < m_startTime && now > since) {
            after = now - m_startTime;
            over = now - since;
            since = m_startTime;
        }
        const auto measured = [after, over](int64_t bytes) {
            return after == over ? bytes
                                 : static_cast<int64_t>(static_cast<double>(bytes) * static_cast<double>(after) /
                                                        static_cast<double>(over));
        };
        const int64_t counted = measured(n);
        m_bytes += counted;
        // The bytes moved while samples were taken belong partly to them: a
        // sample holds what had moved by its time, not what had been reported.
        if (since > 0 && spreadOverSamples(counted, since, now))
            recomputeEstimates();
        result.notice = updateLocked(now, false);
        for (size_t i = 0; i < size; ++i)
            recordConnection(measured(counts[i].bytes), counts[i].threadId);
        result.ok = true;
    }
    result.reading = m_reading;
    return result;
}

void ThroughputCalculator::setTotal(int64_t totalBytes, int64_t elapsedMicros)
{
    ScopedLock guard(m_lock);
    setTotalAt(totalBytes, elapsedMicros, clockNow(), m_connectionTimeline.enabled ? currentThreadId() : 0);
}

void ThroughputCalculator::setTotalAt(int64_t totalBytes, int64_t elapsedMicros, int64_t now, uint32_t threadId)
{
    ScopedLock guard(m_lock);
    if (m_abandoned)
        return;
    // A stage's figure is what was known at its end. Totals read after it
    // (the process was stopped past the stage's end, and the server's lines
    // waited meanwhile) would put the time of the stop into its figure, or
    // not, by which thread came to run first on the continue.
    if (m_reading.progress >= 1.0 || endsInStall(now))
        return;
    if (totalBytes == 0 && elapsedMicros == 0 && !m_samples.empty()) {
        m_samples.clear();
        m_startTime = 0;
        m_elapsedOrigin = 0;
        m_lastTotalTime = 0;
        return;
    }
    const int64_t previous = m_bytes;
    m_bytes = totalBytes;
    m_lastTotalTime = now;
    if (m_startTime == 0)
        m_startTime = now;
    m_elapsedOrigin = now - elapsedMicros;
    m_lastTime = now;
    if (m_elapsedOrigin < m_startTime)
        m_startTime = m_elapsedOrigin;
    updateLocked(now, false);
    // A connection record holds the bytes since the previous record, so a
    // running total enters it as its growth.
    recordConnection(std::max<int64_t>(totalBytes - previous, 0), threadId);
}

boost::shared_ptr<InvalidTimestampNotice> ThroughputCalculator::update(int64_t now, bool frozen)
{
    ScopedLock guard(m_lock);
    if (now <= 0)
        now = clockNow();
    if (!frozen && endsInStall(now))
        return {};
    return updateLocked(now, frozen);
}

// Stopped past the stage's end, the workers read on the continue what the
// kernel took in meanwhile: at most a window's worth, which came at the
// start of the stop, after which the link idled because nothing read. Over
// the whole stop those bytes would put the figure far below the link;
// counted at the continue, far above it. The stage measured up to the stop
// and ends there.
bool ThroughputCalculator::endsInStall(int64_t now)
{
    if (m_endedInStall)
        return true;
    if (m_startTime == 0 || m_duration <= 0 || m_abandoned || now - m_lastTime < StallMicros ||
        m_reading.progress >= 1.0 || progressOf(m_bytes, now - m_startTime) < 1.0)
        return false;
    m_endedInStall = true;
    m_reading.progress = 1.0;
    m_reading.speedSamples = m_samples;
    m_reading.connectionSamples = m_connectionTimeline.queue;
    publish();
    return true;
}

boost::shared_ptr<InvalidTimestampNotice> ThroughputCalculator::updateLocked(int64_t now, bool frozen)
{
    boost::shared_ptr<InvalidTimestampNotice> notice = checkBackwards(now);
    if (!frozen)
        m_elapsed = now - m_elapsedOrigin;
    m_reading.progress = progressOf(m_bytes, now - m_startTime);
    m_reading.elapsed = m_elapsed;
    m_reading.connectionCount = m_connectionCount;
    if (!frozen) {
        m_reading.bandwidth = reportedSpeed(now);
        m_reading.trimmedMeanSpeed = m_trimmedMeanSpeed;
        m_reading.maxHalfWindowSpeed = m_maxHalfWindowSpeed;
        m_reading.bytes = m_bytes;
        m_reading.averageSpeed = perSecond(m_bytes, m_elapsed);
        if (m_stableStop)
            m_stableStop->update(m_reading.bandwidth, m_elapsed);
    }
    if (!m_reading.snapshot.valid && m_stableStop && m_stableStop->isStable())
        m_reading.freeze();
    if (m_reading.isFinal()) {
        m_reading.speedSamples = m_samples;
        m_reading.connectionSamples = m_connectionTimeline.queue;
    }
    m_reading.sampleCount = static_cast<uint32_t>(m_samples.size());
    m_reading.connectionFailures = m_failures;
    publish();
    return notice;
}

boost::shared_ptr<InvalidTimestampNotice> ThroughputCalculator::checkBackwards(int64_t now)
{
    boost::shared_ptr<InvalidTimestampNotice> notice;
    if (!m_timestampInvalid && now < m_lastTime) {
        m_timestampInvalid = true;
        notice = boost::make_shared<InvalidTimestampNotice>();
        notice->previousTime = m_lastTime;
        notice->newTime = now;
        notice->clockKind = m_clock ? m_clock->kind() : 0;
        if (m_clock && m_clock->kind() == SuiteClock::Monotonic)
            notice->clockName = m_clock->clockName();
    }
    m_lastTime = now;
    return notice;
}

double ThroughputCalculator::computeProgress(int64_t bytes, int64_t elapsed)
{
    ScopedLock guard(m_lock);
    return progressOf(bytes, elapsed);
}

double ThroughputCalculator::progressOf(int64_t bytes, int64_t elapsed) const
{
    if (elapsed == 0)
        elapsed = m_elapsed;
    const double time = static_cast<double>(elapsed);
    double timeProgress;
    if (m_duration > 0)
        timeProgress = time / static_cast<double>(m_duration);
    else
        timeProgress = elapsed > 0 ? 1.0 : 0.0; // no duration: over as soon as time passes, never NaN
    double progress = timeProgress;
    const int64_t target = m_bytesPerConnection * m_connectionCount;
    if (target > 0) {
        const double byteProgress = static_cast<double>(bytes) / static_cast<double>(target);
        const double minTimeProgress = m_minDuration < 1 ? 1.0 : time / static_cast<double>(m_minDuration);
        progress = std::min(std::max(timeProgress, byteProgress), minTimeProgress);
    }
    return progress > 1.0 ? 1.0 : progress;
}

int64_t ThroughputCalculator::reportedSpeed(int64_t now)
{
    const double p = progressOf(m_bytes, m_elapsed);
    const double pLast = m_samples.empty() ? 0.0 : progressOf(m_samples.back().bytes, m_samples.back().elapsed);
    if (p / m_sampleStep > static_cast<double>(m_samples.size()) && p > m_minSampleAdvance &&
        p > pLast + m_minSampleAdvance)
        takeSample(now);

    const int64_t current = currentSpeed();
    const int64_t estimate = m_useMaxHalfWindow ? m_maxHalfWindowSpeed : m_trimmedMeanSpeed;
    // Only ever pulled up toward the estimate, more strongly as the stage advances.
    if (std::max<int64_t>(current, 0) < estimate)
        return static_cast<int64_t>((1.0 - p) * static_cast<double>(current) + p * static_cast<double>(estimate));
    return current;
}

int64_t ThroughputCalculator::currentSpeed()
{
    const int64_t overall = perSecond(m_bytes, m_elapsed);
    if (m_samples.size() <= 3)
        return overall;
    // Since the third sample: leaves the connections' start-up out.
    const ThroughputSample& third = m_samples[2];
    const int64_t recent = perSecond(m_bytes - third.bytes, m_elapsed - third.elapsed);
    const double p = m_reading.progress;
    if (p > 0.5)
        return recent;
    return static_cast<int64_t>((1.0 - 2.0 * p) * static_cast<double>(overall) + 2.0 * p * static_cast<double>(recent));
}

void ThroughputCalculator::takeSample(int64_t now)
{
    int64_t previousElapsed = 0;
    int64_t previousBytes = 0;
    if (!m_samples.empty()) {
        if (m_samples.back().elapsed == m_elapsed)
            return;
        previousElapsed = m_samples.back().elapsed;
        previousBytes = m_samples.back().bytes;
    }
    ThroughputSample sample;
    sample.elapsed = m_elapsed;
    sample.time = now;
    sample.bytes = m_bytes;
    sample.speed = perSecond(m_bytes - previousBytes, m_elapsed - previousElapsed);
    m_samples.push_back(sample);
    recomputeEstimates();
}

bool ThroughputCalculator::spreadOverSamples(int64_t bytes, int64_t from, int64_t now)
{
    if (bytes <= 0 || now <= from)
        return false;
    const double perMicro = static_cast<double>(bytes) / static_cast<double>(now - from);
    size_t first = m_samples.size();
    while (first > 0 && m_samples[first - 1].time > from)
        --first;
    if (first == m_samples.size())
        return false;
    for (size_t k = first; k < m_samples.size(); ++k)
        m_samples[k].bytes += static_cast<int64_t>(perMicro * static_cast<double>(m_samples[k].time - from));
    // Each changed sample's speed, and the next one's, which starts from it.
    for (size_t k = first; k < m_samples.size(); ++k) {
        const int64_t previousBytes = k > 0 ? m_samples[k - 1].bytes : 0;
        const int64_t previousElapsed = k > 0 ? m_samples[k - 1].elapsed : 0;
        m_samples[k].speed = perSecond(m_samples[k].bytes - previousBytes, m_samples[k].elapsed - previousElapsed);
    }
    return true;
}

void ThroughputCalculator::recomputeEstimates()
{
    m_trimmedMeanSpeed = trimmedMean(m_samples);
    m_maxHalfWindowSpeed = computeMaxHalfWindow();
}

int64_t ThroughputCalculator::trimmedMean(const std::deque<ThroughputSample>& samples)
{
    if (samples.size() < 4)
        return 0;
    std::vector<ThroughputSample> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end(), [](const ThroughputSample& a, const ThroughputSample& b) {
        if (a.speed != b.speed)
            return a.speed > b.speed;
        return a.elapsed > b.elapsed;
    });
    const size_t remaining = sorted.size() - 2;
    const size_t n = static_cast<size_t>(std::ceil(2.0 * static_cast<double>(remaining) / 3.0));
    if (n == 0)
        return 0;
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += sorted[2 + i].speed;
    // Signed: a server total that shrank gives a negative speed, which must
    // not turn into a huge unsigned mean.
    return sum / static_cast<int64_t>(n);
}

int64_t ThroughputCalculator::computeMaxHalfWindow()
{
    if (m_samples.size() < 4)
        return 0;
    int64_t best = 0;
    for (size_t i = 0; i < m_samples.size(); ++i) {
        const double pi = progressOf(m_samples[i].bytes, m_samples[i].elapsed);
        for (size_t j = i + 1; j < m_samples.size(); ++j) {
            const double pj = progressOf(m_samples[j].bytes, m_samples[j].elapsed);
            if (pj - pi < 0.5)
                continue;
            best = std::max(best, perSecond(m_samples[j].bytes - m_samples[i].bytes,
                                            m_samples[j].elapsed - m_samples[i].elapsed));
        }
    }
    return best;
}

void ThroughputCalculator::recordConnection(int64_t n, uint32_t threadId)
{
    ConnectionRecorder& recorder = m_connectionTimeline;
    if (!recorder.enabled)
        return;
    const int64_t elapsedMs = m_reading.elapsed / 1000;
    auto found = recorder.latest.find(threadId);
    if (found == recorder.latest.end()) {
        ConnectionSample record;
        record.bytes = n;
        record.elapsedMs = elapsedMs;
        record.threadId = threadId;
        record.bandwidth = m_reading.bandwidth;
        record.connectionCount = m_connectionCount;
        recorder.latest.emplace(threadId, record);
        recorder.pending[threadId] = 0;
        recorder.queue.push_back(record);
        return;
    }
    int64_t& pending = recorder.pending[threadId];
    ConnectionSample& record = found->second;
    if (elapsedMs - record.elapsedMs < recorder.interval) {
        // Carried into the next record, so a connection's records add up to
        // every byte it moved.
        pending += n;
        return;
    }
    record.bytes += pending + n;
    pending = 0;
    record.elapsedMs = elapsedMs;
    record.bandwidth = m_reading.bandwidth;
    record.connectionCount = m_connectionCount;
    recorder.queue.push_back(record);
}

void ThroughputCalculator::abandon()
{
    ScopedLock guard(m_lock);
    m_abandoned = true;
    m_lastTotalTime = 0;
    m_samples.clear();
    m_startTime = 0;
    m_elapsedOrigin = 0;
    m_elapsed = 0;
    m_bytes = 0;
    m_trimmedMeanSpeed = 0;
    m_maxHalfWindowSpeed = 0;
    Reading cleared;
    cleared.stageType = m_reading.stageType;
    cleared.measuredBy = m_reading.measuredBy;
    m_reading = cleared;
    publish();
}

void ThroughputCalculator::updatePacketCounts(int16_t sent, int16_t received, int16_t duplicates, int16_t maxId)
{
    ScopedLock guard(m_lock);
    updatePacketCountsAt(sent, received, duplicates, maxId, clockNow());
}

void ThroughputCalculator::updatePacketCountsAt(int16_t sent, int16_t received, int16_t duplicates, int16_t maxId,
                                                int64_t now)
{
    ScopedLock guard(m_lock);
    if (m_startTime == 0 && m_packetMode)
        m_startTime = m_elapsedOrigin = m_lastTime = now;
    if (m_packetCountsRefused)
        received = duplicates = maxId = Reading::UnknownCount;
    const int nextId = std::min<int>(static_cast<int>(maxId) + 1, INT16_MAX);
    m_reading.packetsSent = static_cast<int16_t>(
        std::max({static_cast<int>(sent), nextId, static_cast<int>(m_reading.packetsSent)}));
    m_reading.packetsDuplicated = std::max(duplicates, m_reading.packetsDuplicated);
    // The server's counts are running totals, so the highest is the latest.
    // A datagram the server counted before its sender did stays within sent.
    if (received >= 0) {
        int value = std::max(received, m_reading.packetsReceived);
        if (m_reading.packetsSent >= 0)
            value = std::min<int>(value, m_reading.packetsSent);
        m_reading.packetsReceived = static_cast<int16_t>(value);
    }
    m_reading.maxPacketId = std::max(maxId, m_reading.maxPacketId);
    if (m_packetMode)
        updateLocked(now, false);
}

bool ThroughputCalculator::refusePacketCounts()
{
    ScopedLock guard(m_lock);
    const bool first = !m_packetCountsRefused;
    m_packetCountsRefused = true;
    m_reading.packetsReceived = m_reading.packetsDuplicated = m_reading.maxPacketId = Reading::UnknownCount;
    return first;
}

void ThroughputCalculator::publish()
{
    m_progress.store(m_reading.progress, std::memory_order_release);
    m_finished.store(m_failures > m_connectionCount || m_stopped || m_reading.progress >= 1.0,
                     std::memory_order_release);
}

double ThroughputCalculator::progress() { return m_progress.load(std::memory_order_acquire); }

Reading ThroughputCalculator::reading()
{
    ScopedLock guard(m_lock);
    return m_reading;
}

bool ThroughputCalculator::isFinished() { return m_finished.load(std::memory_order_acquire); }

void ThroughputCalculator::refresh() { update(0, false); }

void ThroughputCalculator::setEstimator(bool useMaxHalfWindow)
{
    ScopedLock guard(m_lock);
    m_useMaxHalfWindow = useMaxHalfWindow;
}

void ThroughputCalculator::setSampleRate(uint32_t n)
{
    ScopedLock guard(m_lock);
    if (n == 0)
        return;
    m_sampleStep = 1.0 / static_cast<double>(n);
    m_minSampleAdvance = m_sampleStep * 0.8;
}

int64_t ThroughputCalculator::targetBytes()
{
    ScopedLock guard(m_lock);
    return m_bytesPerConnection * m_connectionCount;
}

int64_t ThroughputCalculator::durationMicros()
{
    ScopedLock guard(m_lock);
    return m_duration;
}

void ThroughputCalculator::setConnectionCount(uint8_t n)
{
    ScopedLock guard(m_lock);
    m_connectionCount = n;
    publish();
}

bool ThroughputCalculator::isStarted()
{
    ScopedLock guard(m_lock);
    return m_startTime != 0 && m_elapsedOrigin != 0;
}

int64_t ThroughputCalculator::lastTotalTime()
{
    ScopedLock guard(m_lock);
    return m_lastTotalTime;
}

int64_t ThroughputCalculator::startTime()
{
    ScopedLock guard(m_lock);
    return m_startTime;
}

void ThroughputCalculator::setStartTime(int64_t t)
{
    ScopedLock guard(m_lock);
    m_startTime = t;
}

void ThroughputCalculator::recordFailure()
{
    ScopedLock guard(m_lock);
    if (m_failures < UINT16_MAX)
        ++m_failures;
    publish();
}

uint16_t ThroughputCalculator::failureCount()
{
    ScopedLock guard(m_lock);
    return m_failures;
}

bool ThroughputCalculator::failureLimitExceeded()
{
    ScopedLock guard(m_lock);
    return m_failures > m_connectionCount;
}

void ThroughputCalculator::markStopped()
{
    ScopedLock guard(m_lock);
    m_stopped = true;
    publish();
}

void ThroughputCalculator::setPacketMode(bool packetMode)
{
    ScopedLock guard(m_lock);
    m_packetMode = packetMode;
}

std::deque<ThroughputSample> ThroughputCalculator::samples()
{
    ScopedLock guard(m_lock);
    return m_samples;
}

} // namespace Avemo
