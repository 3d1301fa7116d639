/*
 * Runs the packet-loss stage on its one worker thread. It switches the calculator to packet mode,
 * registers a random loss id through the receive stage, and opens the UDP socket. It then sends
 * the planned datagrams while the receive stage polls the server's counts on a thread of its own.
 * The shared LossSendProgress is what the sender, the receive stage and the echo receiver share.
 * After sending, the expected count is narrowed to what was really sent, and the worker waits,
 * bounded, for the final counts. A refused registration or a counting thread that cannot start
 * completes with the calculator's reading, so packet loss goes unmeasured rather than failing the
 * stage.
 */
#include "suite/stages/StagePacketLoss.h"

#include "suite/Logger.h"
#include "suite/ProgressListener.h"
#include "suite/StartThread.h"
#include "suite/Suite.h"
#include "suite/SuiteRandom.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/LossDatagramSender.h"
#include "suite/stages/UDPLatencyReceiver.h"
#include "suite/stats/LoadedLatencyMeasurement.h"

#include <boost/make_shared.hpp>

namespace Avemo {

namespace {

constexpr int64_t MicrosPerSecond = 1000000;

} // namespace

StagePacketLoss::StagePacketLoss(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                                 boost::shared_ptr<ThroughputCalculator> calculator,
                                 boost::shared_ptr<ConnectionResolver> resolver,
                                 boost::weak_ptr<IProgressListener> listener)
    : Stage(suite, config, calculator, resolver, Timestamp(), false, listener),
      m_progress(boost::make_shared<LossSendProgress>()),
      m_receive(boost::make_shared<StagePacketLossReceive>(suite, config, calculator, resolver, listener, m_progress))
{
}

// Both are closed because the receive stage holds its own control connection and polling loop;
// closing it is what ends that loop.
void StagePacketLoss::close()
{
    Stage::close();
    m_receive->close();
}

bool StagePacketLoss::maySend()
{
    // A cutoff of zero or below falls back to 0.5: with no cutoff configured, sending stops once
    // the calculator's progress passes one half.
    const double cutoff = m_config.packetLossSendCutoffPercentage > 0 ? m_config.packetLossSendCutoffPercentage : 0.5;
    return !isClosed() && !m_throughputCalculator->isFinished() && m_throughputCalculator->progress() <= cutoff;
}

void StagePacketLoss::run()
{
    m_throughputCalculator->setPacketMode(true);
    // The id is drawn from the suite's random source within the protocol's id range, and the same
    // id is used for registration and for the send plan.
    const int32_t id = static_cast<int32_t>(suiteRandomInt(*m_suite, PacketLoss::MinId, PacketLoss::MaxId));
    const StagePacketLossReceive::Registration registration = m_receive->registerLoss(id);
    // Failed means no connection or no greeting, both already reported; Refused is handled only
    // after the socket is opened and stored.
    if (registration == StagePacketLossReceive::Registration::Failed)
        return; // reported by the connection or the greeting

    const Outcome<boost::shared_ptr<ISocket>> udp = openLossSocket(*m_connectionResolver, m_config.networkTimeout);
    if (!udp.ok) {
        m_receive->close();
        onError(udp.error);
        return;
    }
    // Stored with the stage, so a close from another thread can reach the socket; the check below
    // covers a close that came first.
    storeSocket(udp.value);
    if (isClosed()) {
        // Closed while the socket was opened: nobody else will close it.
        udp.value->close();
        return;
    }
    if (registration == StagePacketLossReceive::Registration::Refused) {
        AVEMO_LOG(LogWarning, "The test server refused the packet-loss registration; packet loss is not measured.");
        m_receive->close();
        complete(m_throughputCalculator->reading());
        return;
    }

    const LoadedLatencySettings loadedLatency = m_suite->config().loadedLatencySettings();
    const LossSendPlan plan = LossSendPlan::make(id, m_suite->config().id(), m_config, loadedLatency);
    // Set before the polling thread starts, so the loop never compares counts against the initial
    // zero.
    m_receive->setExpectedCount(plan.planned);
    if (!startThread(*m_suite->threadFactory(), m_receive)) {
        AVEMO_LOG(LogWarning, "Cannot start the packet-loss counting; packet loss is not measured.");
        m_receive->close();
        complete(m_throughputCalculator->reading());
        return;
    }
    boost::shared_ptr<UDPLatencyReceiver> echoes;
    // Echoes are read only with UDP latency on; an echo thread that cannot start only drops the
    // echoes, not the stage.
    if (loadedLatency.enableUdp) {
        echoes = boost::make_shared<UDPLatencyReceiver>(m_suite, udp.value, m_throughputCalculator, m_progress,
                                                        EngineStats::LoadedLatency::MeasurementType::UdpStandalone);
        if (!startThread(*m_suite->threadFactory(), echoes))
            echoes.reset();
    }

    const int32_t sent = sendLossDatagrams(*m_suite, *udp.value, *m_throughputCalculator, plan, *m_progress,
                                           [this] { return maySend(); });
    // A close during sending must also end the polling loop, or the wait below would run to its
    // bound.
    if (isClosed())
        m_receive->close();
    // Narrowed to what was really sent: with 1000 planned and the cutoff stopping at 600, the loop
    // can finish once 600 are sent and 600 counted.
    m_receive->setExpectedCount(sent);
    waitForCounts();

    if (echoes)
        echoes->stopAndStore();
    // The receive stage's reading may carry progress 1.0, set when every sent datagram was
    // counted.
    complete(m_receive->reading());
}

void StagePacketLoss::waitForCounts()
{
    // The counting loop ends when the stage's time is up; each of its
    // queries may take up to a reply's time-out on top.
    const int64_t replyTimeout = int64_t(m_config.networkTimeout) * MicrosPerSecond;
    // Example: a 10 s stage with a 5 s network time-out gives 10 + 2 × 5 + 1 = 21 s, counted from
    // the end of sending.
    const int64_t bound = m_throughputCalculator->durationMicros() + 2 * replyTimeout + MicrosPerSecond;
    if (m_receive->waitFinished(bound))
        return;
    AVEMO_LOG(LogWarning, "Packet-loss counts did not arrive in time; the counting is stopped.");
    // The loop is closed so that its current query ends; the second wait's result is ignored and
    // the stage completes with whatever reading was stored.
    m_receive->close();
    m_receive->waitFinished(replyTimeout + MicrosPerSecond);
}

void StagePacketLoss::complete(const Reading& reading)
{
    // A closed stage reports no completion, and a listener that is already gone gets none either.
    if (isClosed())
        return;
    if (const boost::shared_ptr<IProgressListener> target = listener())
        target->onStageComplete(m_suite, reading);
}

} // namespace Avemo
