#pragma once
// The command lines of the transfer stages, before encoding: what a
// download asks for, what an upload announces, and the request for the
// server's upload statistics.
#include "suite/config/Stage.h"

#include <cstdint>
#include <string>

namespace Avemo::TransferCommands {

// Bytes per "DOWNLOAD": the maximum bytes per connection when it is
// positive as a signed 32-bit value, else the packet size, sign-extended.
int64_t downloadSize(const Config::Stage& stage);
// "DOWNLOAD <size>\n".
std::string downloadLine(int64_t size);
// "UPLOAD <packet size> <duration ms> <report interval ms>\n"; the packet
// size is written as a signed 32-bit value, the interval truncated to ms.
std::string uploadLine(const Config::Stage& stage, int64_t reportIntervalMicros);
// "UPLOAD_STATS <duration ms> <report interval ms> <resume index>\n".
std::string uploadStatsLine(const Config::Stage& stage, int64_t reportIntervalMicros, int resumeIndex);

} // namespace Avemo::TransferCommands
