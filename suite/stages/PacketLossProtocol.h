#pragma once
// The texts of packet loss: the "LOSS" datagrams the client sends over UDP,
// the "RECV" echoes the test server sends back, and the "PLOSS" exchange
// over a stage's TCP control connection. The two parsers read what the
// network delivers and accept nothing they cannot represent.
#include "suite/Error.h"
#include "suite/Outcome.h"

#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Avemo {

class Stage;

// The server's counts of one registration as it gives them; -1 means
// unknown. The received count includes the duplicates, so on a path that
// duplicates datagrams it may pass the 16 bits of the datagrams sent.
struct PacketLossCounts {
    int32_t received = -1;
    int32_t duplicates = -1;
    int32_t highestId = -1;
};

// One "RECV <id> <time> [<received> <highest> <duplicates>]" echo.
struct LossEcho {
    int32_t id = 0;
    int64_t time = 0; // the suite-clock time the datagram carried
    int32_t received = -1;
    int32_t highestId = -1;
    int32_t duplicates = -1;
};

namespace PacketLoss {

constexpr int ErrorCode = 5;
// Datagram texts, echoes and control replies fit a buffer of this size,
// terminator included.
constexpr size_t BufferSize = 1024;
// The counters of a reading are signed 16-bit: no more datagrams than this
// are sent, so that neither the sequence numbers nor the counts of distinct
// datagrams overflow.
constexpr int32_t MaxDatagrams = 32767;
// Registration ids are drawn from this range.
constexpr int32_t MinId = 1000000;
constexpr int32_t MaxId = 2147483647;

} // namespace PacketLoss

// Writes "LOSS <id> <sequence> <client id>\n" into buffer (BufferSize bytes),
// with " <now>" before the line feed when withTime is set (the server then
// echoes it). Longer texts are cut at BufferSize - 1 characters. Returns the
// length of the text.
size_t formatLossDatagram(int64_t now, int32_t id, char* buffer, int32_t sequence, const std::string& clientId,
                          bool withTime);

// A decoded "PLOSS" reply: "PLOSS <received>" or "PLOSS <received>
// <duplicates> <highest id>", trailing white space ignored, every number a
// signed 32-bit decimal. Anything else fails with code 5 and the reason.
// Whether the numbers can be true is checkLossCounts' to say.
Outcome<PacketLossCounts> parsePlossReply(const std::string& decoded);

// An echo with all five numbers, each within its type; none otherwise.
boost::optional<LossEcho> parseLossEcho(const char* text, size_t length);

// Sends "PLOSS" on the stage's connection and parses the one reply.
Outcome<PacketLossCounts> exchangePacketLoss(Stage& stage);

// The error's message followed by its cause's, for a log line.
std::string describeLossError(const Error& error);

} // namespace Avemo
