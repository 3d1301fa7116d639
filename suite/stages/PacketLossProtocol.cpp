/*
 * Formats and parses the packet-loss texts. It writes "LOSS" datagrams into a fixed buffer, parses
 * "PLOSS" replies and "RECV" echoes with its own bounded number reader, and runs the PLOSS query
 * on a stage's control connection. readSigned is the single number reader behind both parsers: it
 * rejects any value that does not fit the target type instead of wrapping it. exchangePacketLoss
 * sends the query, reads one reply, decrypts it with the stage's encryptor, and hands it to
 * parsePlossReply.
 */
#include "suite/stages/PacketLossProtocol.h"

#include "suite/CommandEncryptor.h"
#include "suite/stages/Stage.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>
#include <vector>

namespace Avemo {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An optional sign and decimal digits at text[at...], as far as digits go;
// false when there is no digit or the value leaves T.
template <typename T>
bool readSigned(std::string_view text, size_t& at, T& value)
{
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // The negative limit is one larger, so that the minimum fits: for int32_t, "-2147483648" is
    // accepted, while "2147483648" is refused.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<T>::max()) + 1 : uint64_t(std::numeric_limits<T>::max());
    uint64_t magnitude = 0;
    const size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const uint64_t digit = uint64_t(text[at] - '0');
        // This tests magnitude * 10 + digit > limit without overflowing. With limit 2147483647,
        // magnitude 214748364 and digit 8, (limit - 8) / 10 is 214748363, so the digit is refused.
        if (magnitude > (limit - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
        ++at;
    }
    if (at == first)
        return false;
    // The magnitude is reduced by one before negation, so the minimum value is never negated. For
    // "-0", magnitude - 1 wraps to all ones, which converts to -1, and the result is 0.
    value = negative ? static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1) : static_cast<T>(magnitude);
    return true;
}

// The whole field is one number of T.
template <typename T>
bool parseField(std::string_view field, T& value)
{
    size_t at = 0;
    // The reader must use up the field. "12x" fails here, and so does an empty field, which has no
    // digit.
    return readSigned(field, at, value) && at == field.size();
}

void skipBlanks(std::string_view text, size_t& at)
{
    while (at < text.size() && isBlank(text[at]))
        ++at;
}

} // namespace

size_t formatLossDatagram(int64_t now, int32_t id, char* buffer, int32_t sequence, const std::string& clientId,
                          bool withTime)
{
    // snprintf returns the length the full text would have, which can exceed the buffer.
    const int written = withTime ? std::snprintf(buffer, PacketLoss::BufferSize, "LOSS %d %d %s %lld\n", id, sequence,
                                                 clientId.c_str(), static_cast<long long>(now))
                                 : std::snprintf(buffer, PacketLoss::BufferSize, "LOSS %d %d %s\n", id, sequence,
                                                 clientId.c_str());
    // An encoding failure yields an empty text of length 0, which the sender still writes.
    if (written < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // On truncation the returned length is the one actually in the buffer, without the terminator.
    return std::min(static_cast<size_t>(written), PacketLoss::BufferSize - 1);
}

Outcome<PacketLossCounts> parsePlossReply(const std::string& decoded)
{
    using Result = Outcome<PacketLossCounts>;
    // The prefix is checked on the raw reply, before trimming.
    if (decoded.compare(0, 6, "PLOSS ") != 0)
        return Result::failure(Error(PacketLoss::ErrorCode, "Unexpected PLOSS response."));
    const std::string text = boost::trim_right_copy(decoded);
    std::vector<std::string> fields;
    // Splitting on single spaces means a doubled space produces an empty field, which parseField
    // rejects. "PLOSS 1000 200 799" gives four fields.
    boost::split(fields, text, boost::is_any_of(" "));
    if (fields.size() != 2 && fields.size() != 4)
        return Result::failure(Error(PacketLoss::ErrorCode, "Invalid PLOSS response, missing or extra values."));
    PacketLossCounts counts;
    // Fields fill received, duplicates and highestId in that order. A two-field reply sets only
    // received and leaves the others at -1.
    int32_t* targets[] = {&counts.received, &counts.duplicates, &counts.highestId};
    for (size_t i = 1; i < fields.size(); ++i) {
        if (!parseField(fields[i], *targets[i - 1]))
            return Result::failure(Error(PacketLoss::ErrorCode, "Invalid PLOSS response, invalid value."));
    }
    return Result::success(counts);
}

boost::optional<LossEcho> parseLossEcho(const char* text, size_t length)
{
    // The layout "RECV %d %lld [%d %d %d]": blanks between the parts are
    // optional, the closing bracket and whatever follows are not looked at.
    const std::string_view echo(text, length);
    if (echo.compare(0, 4, "RECV") != 0)
        return boost::none;
    LossEcho parsed;
    size_t at = 4;
    skipBlanks(echo, at);
    if (!readSigned(echo, at, parsed.id))
        return boost::none;
    skipBlanks(echo, at);
    if (!readSigned(echo, at, parsed.time))
        return boost::none;
    skipBlanks(echo, at);
    if (at >= echo.size() || echo[at] != '[')
        return boost::none;
    ++at;
    // An echo lists highest before duplicates, which is the reverse of the PLOSS order.
    for (int32_t* count : {&parsed.received, &parsed.highestId, &parsed.duplicates}) {
        skipBlanks(echo, at);
        if (!readSigned(echo, at, *count))
            return boost::none;
    }
    return parsed;
}

Outcome<PacketLossCounts> exchangePacketLoss(Stage& stage)
{
    using Result = Outcome<PacketLossCounts>;
    const Outcome<int> sent = stage.sendRequest("PLOSS\n");
    if (!sent.ok)
        return Result::failure(Error(PacketLoss::ErrorCode, "Failed to write PLOSS query", sent.error));
    std::vector<uint8_t> reply(PacketLoss::BufferSize);
    const Outcome<int> read = stage.readReply(reply);
    if (!read.ok)
        return Result::failure(Error(PacketLoss::ErrorCode, "Failed to read PLOSS response: ", read.error));
    // Only the bytes that were read are decrypted, and a single read is taken to hold the whole
    // reply.
    return parsePlossReply(stage.commandEncryptor()->decryptCommand(reply.data(), size_t(read.value), true));
}

std::string describeLossError(const Error& error)
{
    return error.cause() ? error.message() + error.cause()->message() : error.message();
}

} // namespace Avemo
