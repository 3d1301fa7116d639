/*
 * Sends numbered "LOSS" datagrams over UDP in random bursts with random pauses between them, and
 * records progress as it goes. LossSendPlan::make turns stage and loaded-latency settings into
 * counts and timings. openLossSocket obtains the socket from the resolver. sendLossDatagrams then
 * writes each datagram, publishing its time and sequence number in a shared LossSendProgress
 * before the write, so that threads reading server counts and echoes can judge them against it.
 * pauseWhile waits between bursts without outlasting mayGoOn().
 */
#include "suite/stages/LossDatagramSender.h"

#include "suite/ConnectionResolver.h"
#include "suite/ISocket.h"
#include "suite/Suite.h"
#include "suite/SuiteRandom.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/PacketLossProtocol.h"

#include <algorithm>
#include <unistd.h>

namespace Avemo {

namespace {

// Upper bound on one sleep, so a stop is noticed within about 20 ms.
constexpr int64_t PauseSliceMicros = 20000;

} // namespace

void pauseWhile(int64_t micros, const boost::function<bool()>& mayGoOn)
{
    // mayGoOn() is asked before every slice: a pause of 50000 µs sleeps 20000, 20000 and 10000 µs,
    // and stops after the slice in which mayGoOn() turns false.
    while (micros > 0 && mayGoOn()) {
        const int64_t slice = std::min(micros, PauseSliceMicros);
        ::usleep(static_cast<useconds_t>(slice));
        micros -= slice;
    }
}

LossSendProgress::LossSendProgress() : times(new std::atomic<int64_t>[PacketLoss::MaxDatagrams]()) {}

LossSendPlan LossSendPlan::make(int32_t id, const std::string& clientId, const Config::Stage& settings,
                                const LoadedLatencySettings& loadedLatency)
{
    LossSendPlan plan;
    plan.id = id;
    plan.clientId = clientId;
    plan.withTime = loadedLatency.enableUdp;
    // With UDP latency on, or pingCount 0, it asks for 1,000,000, which is cut to MaxDatagrams
    // (32767); pingCount 100 without UDP latency gives 100.
    const int64_t wanted =
        (settings.pingCount == 0 || loadedLatency.enableUdp) ? int64_t(1000000) : int64_t(settings.pingCount);
    plan.planned = static_cast<int32_t>(std::min<int64_t>(wanted, PacketLoss::MaxDatagrams));
    if (loadedLatency.enableUdp) {
        plan.minBurst = loadedLatency.minBurstCount;
        plan.maxBurst = loadedLatency.maxBurstCount;
        plan.minPauseMicros = loadedLatency.minDelayMicros;
        plan.maxPauseMicros = loadedLatency.maxDelayMicros;
    } else {
        // Without loaded latency, bursts stay at the defaults of one datagram, and each pause is
        // the fixed delay.
        plan.minPauseMicros = plan.maxPauseMicros = settings.packetLossDelayMicroseconds;
    }
    return plan;
}

Outcome<boost::shared_ptr<ISocket>> openLossSocket(ConnectionResolver& resolver, uint8_t networkTimeoutSeconds)
{
    using Result = Outcome<boost::shared_ptr<ISocket>>;
    const OpenedConnection opened = resolver.openUdp(networkTimeoutSeconds);
    if (!opened.ok)
        return Result::failure(Error(PacketLoss::ErrorCode, "Cannot create udp socket: ", opened.error));
    return Result::success(opened.socket);
}

int32_t sendLossDatagrams(Suite& suite, ISocket& socket, ThroughputCalculator& calculator, const LossSendPlan& plan,
                          LossSendProgress& progress, const boost::function<bool()>& mayGoOn)
{
    char datagram[PacketLoss::BufferSize];
    const boost::shared_ptr<SuiteClock> clock = suite.clock();
    // The counters and the record of times hold no more.
    const int32_t planned = std::min(plan.planned, PacketLoss::MaxDatagrams);
    int32_t sent = 0;
    progress.id.store(plan.id);
    while (sent < planned && mayGoOn()) {
        // A burst of none would only pause: at least one datagram each time.
        int64_t burst = std::max<int64_t>(suiteRandomInt(suite, plan.minBurst, plan.maxBurst), 1);
        while (burst-- > 0 && sent < planned && mayGoOn()) {
            // Without a time or a clock the datagram carries 0, which the echo look-up never
            // matches.
            const int64_t now = plan.withTime && clock ? clock->now() : 0;
            const size_t length = formatLossDatagram(now, plan.id, datagram, sent, plan.clientId, plan.withTime);
            // The time goes in first and issued second, so a reader that loads issued finds the
            // times of every number below it already stored.
            progress.times[sent].store(now, std::memory_order_relaxed);
            progress.issued.store(sent + 1);
            const Outcome<int> written = socket.write(datagram, length, false, false);
            // A short or failed write leaves sent unchanged, so the next pass reuses this sequence
            // number and overwrites its time.
            if (written.ok && written.value == static_cast<int>(length))
                progress.sent.store(++sent);
            // Called after every attempt, failed ones included, with -1 for each server count,
            // meaning none known.
            calculator.updatePacketCounts(static_cast<int16_t>(sent), -1, -1, -1);
        }
        pauseWhile(suiteRandomInt(suite, plan.minPauseMicros, plan.maxPauseMicros), mayGoOn);
    }
    return sent;
}

} // namespace Avemo
