/*
 * Names stage types and builds Stage values. Zero arguments are swapped for defaults, and the
 * transfer flags and server upload follow from the stage type. The default constructor delegates
 * to the full one with a None stage: a 3 s time-out, 15 s and one connection.
 */
#include "suite/config/Stage.h"

#include "suite/TransferFlags.h"

namespace Avemo::Config {

const char* stageTypeName(int32_t type)
{
    static const char* const names[StageType::Count] = {"none",     "primer",     "latency",   "download",
                                                      "upload",   "traceroute", "metadata",  "packetloss",
                                                      "cpumetrics", "loadedlatency"};
    // A type outside 0 to Count-1 reads as "none" rather than indexing past the table.
    if (type < 0 || type >= StageType::Count)
        return names[StageType::None];
    return names[type];
}

namespace {
uint8_t defaultTransferFlags(int32_t type)
{
    // Only download stages start with the truncation and real-time scheduling bits; every other
    // type has no flags.
    return type == StageType::Download ? TransferFlags::Trunc | TransferFlags::SchedRt : 0;
}
} // namespace

Stage::Stage()
    : Stage(StageType::None, 3, 15, 0, 0, 1, 0, 50000, false, 0, UnsetBufferSize, UnsetBufferSize,
            defaultConnectionStrategies())
{
}

// A packetSizeBytes of 0 takes maxBytesPerConnection, so (0, 1000000) gives 1000000, and 0 with 0
// stays 0. The flags and isServerUploadEnabled are derived from type only here, so changing type
// afterwards leaves them unchanged.
Stage::Stage(int32_t type, uint8_t networkTimeout, uint16_t testDurationSeconds, uint32_t maxBytesPerConnection,
             uint32_t packetSizeBytes, uint8_t threadCount, uint32_t pingCount, int64_t packetLossDelayMicroseconds,
             bool isConnectionRecordingEnabled, int64_t connectionRecordingIntervalMs, uint32_t sendBufferSizeBytes,
             uint32_t recvBufferSizeBytes, ConnectionStrategyMap connectionStrategies)
    : type(type),
      testDurationSeconds(testDurationSeconds),
      maxBytesPerConnection(maxBytesPerConnection),
      packetSizeBytes(packetSizeBytes == 0 ? maxBytesPerConnection : packetSizeBytes),
      threadCount(threadCount == 0 ? 1 : threadCount),
      networkTimeout(networkTimeout == 0 ? 3 : networkTimeout),
      pingCount(pingCount),
      packetLossDelayMicroseconds(packetLossDelayMicroseconds),
      isConnectionRecordingEnabled(isConnectionRecordingEnabled),
      connectionRecordingIntervalMs(connectionRecordingIntervalMs),
      sendBufferSizeBytes(sendBufferSizeBytes),
      recvBufferSizeBytes(recvBufferSizeBytes),
      transferFlags(defaultTransferFlags(type)),
      isServerUploadEnabled(type == StageType::Upload),
      connectionStrategies(std::move(connectionStrategies))
{
}

} // namespace Avemo::Config
