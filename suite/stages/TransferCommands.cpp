/*
 * Builds the plain command lines of the transfer stages from a stage's configuration. Durations
 * are turned from seconds into milliseconds, and report intervals from microseconds into
 * milliseconds, truncated.
 */
#include "suite/stages/TransferCommands.h"

#include <boost/format.hpp>

namespace Avemo::TransferCommands {

namespace {

// Unsigned arithmetic: 10 s gives 10000.
unsigned int durationMillis(const Config::Stage& stage) { return unsigned(stage.testDurationSeconds) * 1000u; }

} // namespace

int64_t downloadSize(const Config::Stage& stage)
{
    const int32_t perConnection = int32_t(stage.maxBytesPerConnection);
    // Example: maxBytesPerConnection 0 and packetSizeBytes 1000000 give 1000000.
    return perConnection > 0 ? int64_t(perConnection) : int64_t(int32_t(stage.packetSizeBytes));
}

std::string downloadLine(int64_t size) { return "DOWNLOAD " + std::to_string(size) + "\n"; }

std::string uploadLine(const Config::Stage& stage, int64_t reportIntervalMicros)
{
    return "UPLOAD " + std::to_string(int32_t(stage.packetSizeBytes)) + " " + std::to_string(durationMillis(stage)) +
           " " + std::to_string(reportIntervalMicros / 1000) + "\n";
}

std::string uploadStatsLine(const Config::Stage& stage, int64_t reportIntervalMicros, int resumeIndex)
{
    // A 10 s stage, a 250000 µs interval and resume index 3 give "UPLOAD_STATS 10000 250 3\n".
    return (boost::format("UPLOAD_STATS %1% %2% %3%\n") % durationMillis(stage) % (reportIntervalMicros / 1000) %
            resumeIndex)
        .str();
}

} // namespace Avemo::TransferCommands
