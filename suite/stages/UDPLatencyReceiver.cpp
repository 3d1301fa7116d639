#include "suite/stages/UDPLatencyReceiver.h"

#include "suite/ISocket.h"
#include "suite/Logger.h"
#include "suite/ScopedLock.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/LossCountCheck.h"
#include "suite/stages/LossDatagramSender.h"
#include "suite/stages/LossEchoCheck.h"
#include "suite/stages/PacketLossProtocol.h"

#include <utility>

namespace Avemo {

namespace {

// How long one wait for an echo lasts before the receiver looks again
// whether it should end.
constexpr int ReadWaitMillis = 100;

} // namespace

UDPLatencyReceiver::UDPLatencyReceiver(const boost::shared_ptr<Suite>& suite, boost::shared_ptr<ISocket> socket,
                                       const boost::shared_ptr<ThroughputCalculator>& calculator,
                                       boost::shared_ptr<const LossSendProgress> progress, int32_t measurementType)
    : m_lock(suite->threadFactory()->createLock()),
      m_suite(suite),
      m_socket(std::move(socket)),
      m_calculator(calculator),
      m_progress(std::move(progress)),
      m_measurementType(measurementType),
      m_answered(size_t(PacketLoss::MaxDatagrams), false),
      m_clockAnchor(suite->clock() ? suite->clock()->nowPair() : std::pair<int64_t, int64_t>(0, 0))
{
    // Echoes are timed when the kernel received them; asked here, before
    // the first datagram goes out, so that its echo is stamped too.
    m_socket->stampArrivals();
}

bool UDPLatencyReceiver::shouldEnd()
{
    if (m_stopped.load() || m_suite.expired())
        return true;
    const boost::shared_ptr<ThroughputCalculator> calculator = m_calculator.lock();
    return !calculator || calculator->isFinished();
}

void UDPLatencyReceiver::run()
{
    char buffer[PacketLoss::BufferSize] = {};
    while (!shouldEnd()) {
        if (m_socket->descriptor() < 0)
            break;
        const ISocket::InputWait waited = m_socket->awaitInput(int64_t(ReadWaitMillis) * 1000);
        if (!waited.ready)
            continue;
        const Outcome<int> read = m_socket->read(buffer, PacketLoss::BufferSize - 1, false, false);
        if (!read.ok || m_stopped.load())
            break;
        const boost::shared_ptr<Suite> suite = m_suite.lock();
        if (!suite)
            break;
        const int64_t now = suite->clock() ? suite->clock()->now() : 0;
        const size_t length = static_cast<size_t>(read.value > 0 ? read.value : 0);
        buffer[length] = '\0';
        const boost::optional<LossEcho> echo = parseLossEcho(buffer, length);
        if (!echo)
            continue;
        // The socket takes datagrams from anywhere (a server may answer
        // from another of its addresses or ports): only what one says makes
        // it an echo, of a datagram this sender issued, with a time, the
        // client's own, that cannot lie ahead of now.
        const EchoedDatagrams echoed = echoedDatagrams(*echo, *m_progress);
        if (echoed.empty() || echo->time > now)
            continue;
        const int64_t sendTime = (m_clockAnchor.second + (echo->time - m_clockAnchor.first)) / 1000;
        // Its arrival as the kernel stamped it, whenever this thread came to
        // read it (a busy scheduler, a stop of the process in between).
        // The stamp's age is taken against a time read just now: one read
        // before the echo was parsed would put its arrival that much early.
        int64_t arrived = m_socket->arrivedAt([&] { return suite->clock() ? suite->clock()->now() : now; });
        if (arrived < echo->time)
            arrived = now;
        const double latency = static_cast<double>(arrived - echo->time) / 1000.0;
        // A stop of the process that held up the datagram's sending (it
        // goes out right after its time is taken) timed the stop as well:
        // the echo brings counts, no latency.
        const bool spannedStop = suite->clock() && suite->clock()->stoppedDuring(echo->time, echo->time);
        {
            // One measurement per datagram: a copy of an echo already taken
            // (the path or the server doubled it) brings counts, no latency.
            ScopedLock guard(m_lock);
            m_stopLosses += spannedStop;
            for (int32_t sequence = echoed.first; sequence < echoed.end && !spannedStop; ++sequence) {
                if (!m_answered[size_t(sequence)]) {
                    m_answered[size_t(sequence)] = true;
                    m_measurements.emplace_back(echo->id, sendTime, latency, 0.0);
                    break;
                }
            }
        }
        if (const boost::shared_ptr<ThroughputCalculator> calculator = m_calculator.lock()) {
            PacketLossCounts counts;
            counts.received = echo->received;
            counts.duplicates = echo->duplicates;
            counts.highestId = echo->highestId;
            applyLossCounts(*calculator, counts, *m_progress);
        }
    }
}

void UDPLatencyReceiver::stop()
{
    m_stopped.store(true);
    m_socket->close();
}

bool UDPLatencyReceiver::hasMeasurements()
{
    ScopedLock guard(m_lock);
    return !m_measurements.empty();
}

std::deque<EngineStats::LoadedLatency::Measurement> UDPLatencyReceiver::takeMeasurements()
{
    ScopedLock guard(m_lock);
    return m_measurements;
}

void UDPLatencyReceiver::stopAndStore()
{
    stop();
    ScopedLock guard(m_lock);
    const boost::shared_ptr<Suite> suite = m_suite.lock();
    if (suite && !m_measurements.empty())
        suite->addLoadedLatency(m_measurementType, m_measurements);
    if (m_measurements.empty() && m_stopLosses > 0 && !std::exchange(m_stopLossesReported, true))
        AVEMO_LOG(LogWarning, "Packet loss: no latency measured; every echo (%d) came after a stop of the process",
                  static_cast<int>(m_stopLosses));
}

} // namespace Avemo
