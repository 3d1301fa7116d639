/*
 * Runs the sending half of the packet-loss operation. The constructor opens the UDP socket. run
 * then connects the control connection, registers a random id with the server, and hands the
 * control socket, its encryptor and the shared LossSendProgress to the operation so that the
 * report stage can take over that connection. After that it sends datagrams for as long as
 * maySend() holds. A failure at any step ends run without sending.
 */
#include "suite/stages/PacketLossSendStage.h"

#include "suite/ConnectionResolver.h"
#include "suite/Logger.h"
#include "suite/PacketLossSuiteOperation.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/LossDatagramSender.h"
#include "suite/stages/PacketLossProtocol.h"

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <string>
#include <vector>

namespace Avemo {

PacketLossSendStage::PacketLossSendStage(boost::shared_ptr<Suite> suite, const Config::Stage& settings,
                                         boost::weak_ptr<PacketLossSuiteOperation> operation,
                                         boost::shared_ptr<ConnectionResolver> resolver,
                                         boost::shared_ptr<ThroughputCalculator> calculator)
    : PacketLossOperationStage(std::move(suite), settings, std::move(calculator), std::move(resolver)),
      m_operation(std::move(operation)),
      m_progress(boost::make_shared<LossSendProgress>())
{
    // A socket failure is only logged; run then returns at once because m_udp is empty.
    const Outcome<boost::shared_ptr<ISocket>> udp = openLossSocket(*m_connectionResolver, m_config.networkTimeout);
    if (udp.ok)
        m_udp = udp.value;
    else
        onError(udp.error);
}

void PacketLossSendStage::close()
{
    Stage::close();
    // The UDP socket is closed together with the control connection.
    if (m_udp)
        m_udp->close();
}

bool PacketLossSendStage::maySend()
{
    // Sending stops once the operation is gone, the stage is closed, the calculator finishes, or
    // the operation sends for a different calculator.
    const boost::shared_ptr<PacketLossSuiteOperation> operation = m_operation.lock();
    return operation && !isClosed() && !m_throughputCalculator->isFinished() &&
           operation->isSendingFor(m_throughputCalculator);
}

void PacketLossSendStage::run()
{
    if (!m_udp || connect().isError() || hello().isError())
        return;

    // The id is drawn from rand seeded with the current time.
    std::srand(static_cast<unsigned int>(now()));
    const int32_t id = std::rand();
    std::vector<uint8_t> reply(PacketLoss::BufferSize);
    // Each exchange writes one line and reads its reply into the shared buffer; a failed write
    // becomes a code 5 error.
    const auto exchange = [this, &reply](const std::string& line) {
        if (!sendRequest(line).ok)
            return Outcome<int>::failure(Error(PacketLoss::ErrorCode, "Cannot send " + line));
        return readReply(reply);
    };
    const Outcome<int> initialised = exchange("INITPLOSS\n");
    // The "ME" line is sent only when the INITPLOSS reply is an error reply, and its outcome is
    // not examined.
    if (initialised.ok && isErrorReply(reply.data(), initialised.value, false))
        exchange("ME " + std::to_string(id) + " " + std::to_string(id) + "\n");

    {
        const boost::shared_ptr<PacketLossSuiteOperation> operation = m_operation.lock();
        if (!operation) {
            AVEMO_LOG(LogWarning, "No parent operation");
            return;
        }
        // This happens before the first datagram, so the report stage judges counts against the
        // same progress that this loop fills.
        operation->setControlSocket(socket(), m_commandEncryptor, m_progress);
    }

    const LossSendPlan plan =
        LossSendPlan::make(id, m_suite->config().id(), m_config, m_suite->config().loadedLatencySettings());
    sendLossDatagrams(*m_suite, *m_udp, *m_throughputCalculator, plan, *m_progress, [this] { return maySend(); });
}

} // namespace Avemo
