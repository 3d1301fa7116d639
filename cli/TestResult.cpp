/*
 * Copies final readings into the stage and packet-loss records, converts speeds to kilobits per
 * second, and writes info-level summaries of the stages and of latency.
 */
#include "cli/TestResult.h"

#include "suite/Logger.h"

// The reading's latency and jitter are divided by 1000 to give milliseconds; elapsed and
// connectionCount are narrowed to int.
StageResult::StageResult(const Avemo::Reading& reading)
    : latency(static_cast<double>(reading.latency) / 1000.0),
      jitter(static_cast<double>(reading.jitter) / 1000.0),
      speed(reading.bandwidth),
      duration(static_cast<int>(reading.elapsed)),
      startTime(reading.startTimestamp()),
      endTime(reading.endTimestamp()),
      bytes(reading.bytes),
      connectionCount(static_cast<int>(reading.connectionCount)),
      snapshot(reading.snapshot),
      samples(reading.speedSamples)
{
}

void PacketLossResult::copyFrom(const Avemo::Reading& reading)
{
    sent = static_cast<uint16_t>(reading.packetsSent);
    received = static_cast<uint16_t>(reading.packetsReceived);
    highestId = static_cast<uint16_t>(reading.maxPacketId);
    duplicates = static_cast<uint16_t>(reading.packetsDuplicated);
    // A non-negative percentage here makes isAvailable true. Until copyFrom runs, the default of
    // -1 keeps it false.
    lossPercent = reading.packetLossPercent();
}

// 125 bytes per second is 1000 bits per second, so 1,250,000 B/s gives 10,000 kbps and 124 B/s
// gives 0.
int64_t bytesPerSecondToKbps(int64_t bytesPerSecond) { return bytesPerSecond / 125; }

int64_t TestResult::downloadKbps() const { return bytesPerSecondToKbps(download.speed); }

// Uses whichever upload record uploadMethod selects.
int64_t TestResult::uploadKbps() const { return bytesPerSecondToKbps(upload().speed); }

void logStageTotals(const StageResult& stage, const std::string& stageName)
{
    // A stage with no positive duration or no bytes is taken as not run, so nothing is logged.
    if (stage.duration <= 0 || stage.bytes < 1)
        return;
    AVEMO_LOG(Avemo::LogInfo, "total %s bytes: %lld", stageName.c_str(), static_cast<long long>(stage.bytes));
    AVEMO_LOG(Avemo::LogInfo, "total %s stage duration: %f ms", stageName.c_str(), stage.duration / 1000.0);
}

void logLatencySummary(const PacketLossResult& packetLoss, double latencyMs, double jitterMs)
{
    // Latency is rounded to whole milliseconds. When loss is unavailable, "N/A" replaces the
    // percentage.
    if (packetLoss.isAvailable())
        AVEMO_LOG(Avemo::LogInfo, "latency %.0fms jitter: %.2fms packet loss %.2f%%", latencyMs, jitterMs,
                  packetLoss.lossPercent);
    else
        AVEMO_LOG(Avemo::LogInfo, "latency %.0fms jitter %.2fms packet loss N/A", latencyMs, jitterMs);
}
