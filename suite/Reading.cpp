#include "suite/Reading.h"

#include "suite/SuiteClock.h"

#include <boost/make_shared.hpp>

namespace Avemo {

namespace {
constexpr uint32_t LatencyStageType = 2;
constexpr int64_t MicrosPerSecond = 1000000;
} // namespace

Reading::Reading(int64_t latency, int64_t currentLatency, int64_t startMonotonic, int64_t startWallClock,
                 int64_t elapsed, int64_t jitter, double progress, uint32_t measuredOverHttp, const Error& error)
    : progress(progress),
      latency(latency),
      currentLatency(currentLatency),
      measuredOverHttp(measuredOverHttp),
      error(error),
      startMonotonic(startMonotonic),
      startWallClock(startWallClock),
      elapsed(elapsed),
      stageType(LatencyStageType),
      jitter(jitter)
{
}

bool Reading::isFinal() const { return progress == 1.0 || snapshot.valid; }

void Reading::freeze()
{
    snapshot.valid = true;
    snapshot.elapsed = elapsed;
    snapshot.bytes = bytes;
    snapshot.bandwidth = bandwidth;
    snapshot.maxHalfWindowSpeed = maxHalfWindowSpeed;
    snapshot.trimmedMeanSpeed = trimmedMeanSpeed;
    snapshot.averageSpeed = averageSpeed;
}

double Reading::packetLossPercent() const
{
    if (packetsSent <= 0 || packetsReceived <= 0)
        return -1.0;
    // While the stage runs, only datagrams up to the highest one the server
    // has seen count as sent: the rest may still be on their way. A final
    // reading (also one that stopped early on a stable speed) counts every
    // datagram sent, so that lost trailing ones are lost. Widened so that the
    // highest id 32767 counts 32768 datagrams instead of wrapping to a
    // negative count.
    int32_t sent = packetsSent;
    if (!isFinal() && maxPacketId >= 0)
        sent = static_cast<int32_t>(maxPacketId) + 1;
    const double loss = (static_cast<double>(sent) - packetsReceived) * 100.0 / sent;
    if (loss >= 100.0)
        return 100.0;
    if (loss < 0.0)
        return 0.0;
    return loss;
}

std::string Reading::measuredByText() const { return measuredBy == MeasuredByClient ? "client" : "server"; }

std::string Reading::startTimestamp() const { return formatIsoTime(startWallClock / MicrosPerSecond); }

std::string Reading::endTimestamp() const { return formatIsoTime((startWallClock + elapsed) / MicrosPerSecond); }

void Reading::setCompanion(const Reading& other) { companion = boost::make_shared<Reading>(other); }

} // namespace Avemo
