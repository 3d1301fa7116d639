/*
 * Coordinates the loss measurement across a suite's stages. A transfer stage with a calculator
 * starts a send stage and, with UDP latency on, an echo receiver. The send stage later hands back
 * its control connection through setControlSocket. While that connection waits, the next transfer
 * stage's calculator becomes the report target. startReport launches the report stage once both
 * are present, whichever arrives second. Every member below is read and changed under m_lock.
 */
#include "suite/PacketLossSuiteOperation.h"

#include "suite/Logger.h"
#include "suite/ScopedLock.h"
#include "suite/StartThread.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/PacketLossGetReportStage.h"
#include "suite/stages/LossDatagramSender.h"
#include "suite/stages/PacketLossSendStage.h"
#include "suite/stages/UDPLatencyReceiver.h"
#include "suite/stats/LoadedLatencyMeasurement.h"

#include <boost/make_shared.hpp>

namespace Avemo {

PacketLossSuiteOperation::PacketLossSuiteOperation(const boost::shared_ptr<Suite>& suite,
                                                   const Config::PacketLoss& settings,
                                                   boost::shared_ptr<ConnectionResolver> strategy)
    : m_suite(suite),
      m_strategy(std::move(strategy)),
      m_lock(suite->threadFactory()->createLock()),
      m_settings(settings)
{
}

PacketLossSuiteOperation::~PacketLossSuiteOperation() = default;

void PacketLossSuiteOperation::onStageStarted(const Config::Stage& stage, RunningStage& running)
{
    // Only download and upload stages take part; every other stage is ignored.
    if (stage.type != Config::StageType::Download && stage.type != Config::StageType::Upload)
        return;
    const boost::shared_ptr<ThroughputCalculator> calculator = running.calculator();
    // A stage without a calculator has nowhere to count packets, so nothing starts.
    if (!calculator)
        return;
    ScopedLock guard(m_lock);
    // With no control connection waiting, this stage starts a new send stage; with one waiting, it
    // becomes the report stage.
    if (!m_controlSocket)
        start(calculator);
    else
        setReportCalculator(calculator);
}

void PacketLossSuiteOperation::start(const boost::shared_ptr<ThroughputCalculator>& calculator)
{
    const boost::shared_ptr<Suite> suite = m_suite.lock();
    // If the suite is gone or no strategy is set, nothing starts and m_sendCalculator keeps its
    // old value.
    if (!suite || !m_strategy)
        return;
    // Recorded so that isSendingFor and onStageFinished can recognise the calculator of the stage
    // the datagrams run beside.
    m_sendCalculator = calculator;
    auto sender = boost::make_shared<PacketLossSendStage>(suite, m_settings, shared_from_this(), m_strategy,
                                                          calculator);
    // The echo receiver exists before the first datagram leaves, so every
    // echoed time lies after its clock anchor.
    m_echoReceiver.reset();
    if (suite->config().loadedLatencySettings().enableUdp && sender->udpSocket()) {
        m_echoReceiver = boost::make_shared<UDPLatencyReceiver>(
            suite, sender->udpSocket(), calculator, sender->progress(),
            EngineStats::LoadedLatency::MeasurementType::UdpParallel);
        // If the receiver's thread cannot start, the pointer is cleared, so the report stage is
        // later given no receiver.
        if (!startThread(*suite->threadFactory(), m_echoReceiver))
            m_echoReceiver.reset();
    }
    // A sender that cannot start also takes down its echo receiver and closes its own resources.
    if (!startThread(*suite->threadFactory(), sender)) {
        AVEMO_LOG(LogWarning, "Cannot start the packet-loss sender; packet loss is not measured.");
        if (m_echoReceiver)
            m_echoReceiver->stop();
        sender->close();
    }
}

void PacketLossSuiteOperation::setReportCalculator(const boost::shared_ptr<ThroughputCalculator>& calculator)
{
    if (m_suite.expired())
        return;
    m_reportCalculator = calculator;
    // The report calculator takes over the sent-packet count read from the send calculator; the
    // other three arguments are passed as -1.
    if (m_sendCalculator)
        m_reportCalculator->updatePacketCounts(m_sendCalculator->reading().packetsSent, -1, -1, -1);
    // From here on, isSendingFor is false for the old calculator.
    m_sendCalculator.reset();
    startReport();
}

void PacketLossSuiteOperation::onStageFinished(const boost::shared_ptr<ThroughputCalculator>& calculator)
{
    ScopedLock guard(m_lock);
    // Only the end of the stage that the datagrams were sent beside stores the echo latencies.
    if (m_echoReceiver && calculator && m_sendCalculator == calculator)
        m_echoReceiver->stopAndStore();
}

void PacketLossSuiteOperation::setControlSocket(boost::shared_ptr<ISocket> socket,
                                                boost::shared_ptr<CommandEncryptor> encryptor,
                                                boost::shared_ptr<const LossSendProgress> progress)
{
    ScopedLock guard(m_lock);
    m_controlSocket = std::move(socket);
    m_controlEncryptor = std::move(encryptor);
    m_controlProgress = std::move(progress);
    // This starts the report at once if a transfer stage has already named its calculator.
    startReport();
}

bool PacketLossSuiteOperation::isSendingFor(const boost::shared_ptr<ThroughputCalculator>& calculator)
{
    ScopedLock guard(m_lock);
    return calculator && m_sendCalculator == calculator;
}

void PacketLossSuiteOperation::startReport()
{
    // Whichever of the two arrives first waits here for the other.
    if (!m_controlSocket || !m_reportCalculator)
        return;
    boost::shared_ptr<ISocket> control;
    boost::shared_ptr<CommandEncryptor> encryptor;
    boost::shared_ptr<const LossSendProgress> progress;
    boost::shared_ptr<ThroughputCalculator> calculator;
    // Swapping the members out consumes the pair exactly once. It also leaves the control socket
    // null, so a later transfer stage starts a fresh send.
    control.swap(m_controlSocket);
    encryptor.swap(m_controlEncryptor);
    progress.swap(m_controlProgress);
    calculator.swap(m_reportCalculator);
    const boost::shared_ptr<Suite> suite = m_suite.lock();
    // With the suite gone, the taken socket, encryptor and calculator are released as these locals
    // go out of scope.
    if (!suite)
        return;
    auto reporter = boost::make_shared<PacketLossGetReportStage>(suite, m_settings, shared_from_this(), m_strategy,
                                                                 control, encryptor, progress, calculator);
    // This may be null when no echo receiver is running.
    reporter->setEchoReceiver(m_echoReceiver);
    if (!startThread(*suite->threadFactory(), reporter)) {
        AVEMO_LOG(LogWarning, "Cannot start the packet-loss report; packet loss is not available.");
        reporter->close();
    }
}

} // namespace Avemo
