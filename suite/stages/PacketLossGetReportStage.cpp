#include "suite/stages/PacketLossGetReportStage.h"

#include "suite/Logger.h"
#include "suite/PacketLossSuiteOperation.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/LossDatagramSender.h"
#include "suite/stages/PacketLossProtocol.h"
#include "suite/stages/UDPLatencyReceiver.h"
#include "suite/stats/LoadedLatencyMeasurement.h"

namespace Avemo {

namespace {

constexpr int64_t QueryIntervalMicros = 500000;

} // namespace

PacketLossGetReportStage::PacketLossGetReportStage(boost::shared_ptr<Suite> suite, const Config::Stage& settings,
                                                   boost::weak_ptr<PacketLossSuiteOperation> operation,
                                                   boost::shared_ptr<ConnectionResolver> resolver,
                                                   boost::shared_ptr<ISocket> controlSocket,
                                                   boost::shared_ptr<CommandEncryptor> controlEncryptor,
                                                   boost::shared_ptr<ThroughputCalculator> calculator)
    : PacketLossOperationStage(std::move(suite), settings, std::move(calculator), std::move(resolver)),
      m_operation(std::move(operation))
{
    storeSocket(controlSocket);
    m_commandEncryptor = std::move(controlEncryptor);
}

bool PacketLossGetReportStage::isDone()
{
    if (isClosed() || m_throughputCalculator->isFinished())
        return true;
    const Reading current = m_throughputCalculator->reading();
    return current.packetsSent == current.packetsReceived;
}

void PacketLossGetReportStage::run()
{
    while (!isDone()) {
        if (m_operation.expired())
            return;
        const Outcome<PacketLossCounts> query = exchangePacketLoss(*this);
        if (!query.ok) {
            onError(query.error);
        } else if (query.value.received >= 0) {
            const PacketLossCounts& counts = query.value;
            const Reading current = m_throughputCalculator->reading();
            if (current.packetsReceived != counts.received || current.maxPacketId != counts.highestId ||
                current.packetsDuplicated != counts.duplicates) {
                AVEMO_LOG(LogInfo, "Packet loss sent=%i, received=%i, dupes=%i, maxId=%i", int(current.packetsSent),
                          int(counts.received), int(counts.duplicates), int(counts.highestId));
                m_throughputCalculator->updatePacketCounts(-1, counts.received, counts.duplicates, counts.highestId);
            }
        }
        pauseWhile(QueryIntervalMicros, [this] { return !isClosed() && !m_throughputCalculator->isFinished(); });
    }
    if (m_echoReceiver) {
        m_echoReceiver->stop();
        if (m_echoReceiver->hasMeasurements())
            m_suite->addLoadedLatency(EngineStats::LoadedLatency::MeasurementType::UdpParallel,
                                      m_echoReceiver->takeMeasurements());
        m_echoReceiver.reset();
    }
    // Nothing asks on this connection any more: closing it ends the
    // registration, and the server's counts with it.
    close();
}

} // namespace Avemo
