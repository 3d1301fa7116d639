/*
 * Runs the reporting half of the packet-loss operation. It reuses the send stage's control socket
 * and encryptor and judges the server's PLOSS counts against that stage's LossSendProgress. The
 * loop queries every half second and passes each set of counts through applyLossCounts into the
 * calculator. It stops when the calculator finishes, the stage closes, or the counts show every
 * sent datagram received. It then collects the echo receiver's latencies and closes the
 * connection.
 */
#include "suite/stages/PacketLossGetReportStage.h"

#include "suite/Logger.h"
#include "suite/PacketLossSuiteOperation.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/LossCountCheck.h"
#include "suite/stages/LossDatagramSender.h"
#include "suite/stages/PacketLossProtocol.h"
#include "suite/stages/UDPLatencyReceiver.h"

namespace Avemo {

namespace {

// Half a second between PLOSS queries.
constexpr int64_t QueryIntervalMicros = 500000;

} // namespace

PacketLossGetReportStage::PacketLossGetReportStage(boost::shared_ptr<Suite> suite, const Config::Stage& settings,
                                                   boost::weak_ptr<PacketLossSuiteOperation> operation,
                                                   boost::shared_ptr<ConnectionResolver> resolver,
                                                   boost::shared_ptr<ISocket> controlSocket,
                                                   boost::shared_ptr<CommandEncryptor> controlEncryptor,
                                                   boost::shared_ptr<const LossSendProgress> progress,
                                                   boost::shared_ptr<ThroughputCalculator> calculator)
    : PacketLossOperationStage(std::move(suite), settings, std::move(calculator), std::move(resolver)),
      m_operation(std::move(operation)),
      m_progress(std::move(progress))
{
    // The connection and key come from the send stage, so queries run on the registered
    // connection.
    storeSocket(controlSocket);
    m_commandEncryptor = std::move(controlEncryptor);
}

bool PacketLossGetReportStage::isDone()
{
    if (isClosed() || m_throughputCalculator->isFinished())
        return true;
    const Reading current = m_throughputCalculator->reading();
    // This reads the calculator's values, so it is true once applied counts match the number sent,
    // such as 800 sent and 800 distinct received.
    return current.packetsSent == current.packetsReceived;
}

void PacketLossGetReportStage::run()
{
    while (!isDone()) {
        // If the operation is gone, the stage returns at once, without the echo and close steps
        // below.
        if (m_operation.expired())
            return;
        const Outcome<PacketLossCounts> query = exchangePacketLoss(*this);
        if (!query.ok) {
            // A failed query is only logged; the loop goes on and asks again after the pause.
            onError(query.error);
        } else if (query.value.received >= 0) {
            const PacketLossCounts& counts = query.value;
            // The reading is taken before the counts are applied, so the comparison below logs
            // only when the server's counts changed.
            const Reading current = m_throughputCalculator->reading();
            const CheckedLossCounts checked = applyLossCounts(*m_throughputCalculator, counts, *m_progress);
            if (checked.verdict == CheckedLossCounts::Verdict::Consistent &&
                (current.packetsReceived != checked.received || current.maxPacketId != checked.highestId ||
                 current.packetsDuplicated != checked.duplicates))
                AVEMO_LOG(LogInfo, "Packet loss sent=%i, received=%i, dupes=%i, maxId=%i", int(current.packetsSent),
                          int(counts.received), int(counts.duplicates), int(counts.highestId));
        }
        // The pause is cut short when the stage closes or the calculator finishes.
        pauseWhile(QueryIntervalMicros, [this] { return !isClosed() && !m_throughputCalculator->isFinished(); });
    }
    if (m_echoReceiver) {
        // The echo latencies are kept before the receiver is released.
        m_echoReceiver->stopAndStore();
        m_echoReceiver.reset();
    }
    // Nothing asks on this connection any more: closing it ends the
    // registration, and the server's counts with it.
    close();
}

} // namespace Avemo
