/*
 * Drives the counting side of packet loss. registerLoss runs on the sender's thread before run()
 * is started on a thread of its own. run() polls the server every 200 ms, feeds the counts into
 * the shared calculator and keeps a copy under m_readingLock. It posts m_finished once when the
 * loop ends for any reason. The sender sets the expected count, waits with waitFinished, and then
 * takes the last stored copy through reading().
 */
#include "suite/stages/StagePacketLossReceive.h"

#include "suite/Logger.h"
#include "suite/ProgressListener.h"
#include "suite/ScopedLock.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/LossCountCheck.h"
#include "suite/stages/LossDatagramSender.h"

#include <vector>

namespace Avemo {

namespace {

constexpr int64_t PollIntervalMicros = 200000;

} // namespace

StagePacketLossReceive::StagePacketLossReceive(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                                               boost::shared_ptr<ThroughputCalculator> calculator,
                                               boost::shared_ptr<ConnectionResolver> resolver,
                                               boost::weak_ptr<IProgressListener> listener,
                                               boost::shared_ptr<const LossSendProgress> progress)
    : Stage(std::move(suite), config, std::move(calculator), std::move(resolver), Timestamp(), false,
            std::move(listener)),
      m_progress(std::move(progress)),
      m_readingLock(m_suite->threadFactory()->createLock()),
      m_finished(m_suite->threadFactory()->createSemaphore(0))
{
    // Seeds the stored copy from the calculator, so that the loop's first progress check and an
    // early reading() see the calculator's values.
    if (m_throughputCalculator)
        m_reading = m_throughputCalculator->reading();
}

bool StagePacketLossReceive::accepted(const std::string& line)
{
    // A failed write counts as a refusal, just like an error reply.
    if (!sendRequest(line).ok)
        return false;
    std::vector<uint8_t> reply(PacketLoss::BufferSize);
    const Outcome<int> read = readReply(reply);
    // A read of zero bytes, such as a closed connection, is a refusal as well.
    return read.ok && read.value > 0 && !isErrorReply(reply.data(), read.value, false);
}

StagePacketLossReceive::Registration StagePacketLossReceive::registerLoss(int32_t id)
{
    if (connect().isError() || hello().isError())
        return Registration::Failed;
    // "ME" is tried only after "INITPLOSS" is refused, on the same connection; id 4711 gives "ME
    // 4711 4711\n".
    if (accepted("INITPLOSS\n"))
        return Registration::Registered;
    const std::string me = "ME " + std::to_string(id) + " " + std::to_string(id) + "\n";
    return accepted(me) ? Registration::Registered : Registration::Refused;
}

Outcome<PacketLossCounts> StagePacketLossReceive::queryPacketLoss() { return exchangePacketLoss(*this); }

void StagePacketLossReceive::run()
{
    while (!isClosed() && !m_throughputCalculator->isFinished() && reading().progress < 1.0) {
        const Outcome<PacketLossCounts> query = queryPacketLoss();
        // A failed query leaves the counts as they were; the loop goes on.
        if (!query.ok && !isClosed())
            AVEMO_LOG(LogWarning, "%s", describeLossError(query.error).c_str());
        // A failed query is treated as empty counts, which takes the branch below.
        const PacketLossCounts counts = query.ok ? query.value : PacketLossCounts();
        if (counts.received < 1) {
            // With nothing received yet, all four counts are handed to the calculator as -1.
            m_throughputCalculator->updatePacketCounts(-1, -1, -1, -1);
        } else {
            AVEMO_LOG(LogInfo, "Packet loss sent=%i, received=%i, dupes=%i, maxId=%i",
                      int(m_throughputCalculator->reading().packetsSent), int(counts.received),
                      int(counts.duplicates), int(counts.highestId));
            applyLossCounts(*m_throughputCalculator, counts, *m_progress);
        }
        Reading current = m_throughputCalculator->reading();
        const int32_t expected = m_expectedCount.load();
        // Progress is forced to 1.0 only when both counts match exactly. With 600 expected, 600
        // sent and 598 received, polling goes on until time is up or a close.
        if (current.packetsSent == expected && current.packetsReceived == expected)
            current.progress = 1.0;
        storeReading(current);
        // A close after storing skips the listener report and the pause.
        if (isClosed())
            break;
        if (const boost::shared_ptr<IProgressListener> target = listener())
            target->onProgress(m_suite, current);
        // The pause ends early when the stage closes.
        pauseWhile(PollIntervalMicros, [this] { return !isClosed(); });
    }
    // Posted once on every way out of the loop, so only one waitFinished can succeed.
    m_finished->post();
}

void StagePacketLossReceive::setExpectedCount(int32_t count) { m_expectedCount.store(count); }

bool StagePacketLossReceive::waitFinished(int64_t timeoutMicros) { return m_finished->timedWait(timeoutMicros) == 0; }

Reading StagePacketLossReceive::reading()
{
    ScopedLock guard(m_readingLock);
    return m_reading;
}

void StagePacketLossReceive::storeReading(const Reading& reading)
{
    ScopedLock guard(m_readingLock);
    m_reading = reading;
}

} // namespace Avemo
