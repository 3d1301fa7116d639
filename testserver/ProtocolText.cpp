/*
 * Builds and reads the plain texts of the line protocol: the set of command words, word splitting
 * and bounded decimal parsing, the greeting, capability and loss replies, and the JSON log record
 * of a loss registration. The functions keep no state except the command set, which is built once
 * on first use and shared by every caller.
 */
#include "testserver/ProtocolText.h"

#include "testserver/JsonLine.h"

#include <charconv>

namespace Avemo::TestServer {

const std::set<std::string>& knownCommands()
{
    // A function-local static, built once on the first call; lookups compare whole words exactly
    // and case-sensitively, so "ping" is not a command.
    static const std::set<std::string> commands = {"HI",         "CAPABILITIES", "GETIP", "PING",
                                                   "DOWNLOAD",   "UPLOAD",       "UPLOAD_STATS",
                                                   "TRACEROUTE", "INITPLOSS",    "ME",
                                                   "PLOSS"};
    return commands;
}

bool isKnownCommand(const std::string& word)
{
    return knownCommands().count(word) != 0;
}

bool isKnownCommandLine(const std::string& line)
{
    // Each byte must be printable ASCII. A tab, a CR or a byte above 0x7E rejects the line whether
    // char is signed, where high bytes are negative, or unsigned.
    for (char c : line) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    const auto words = splitWords(line);
    return !words.empty() && isKnownCommand(words[0]);
}

std::vector<std::string> splitWords(std::string_view text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        // Only the space character separates words. For "  A  B " the result is {"A", "B"}, and an
        // empty or all-blank text gives no words.
        while (i < text.size() && text[i] == ' ') {
            ++i;
        }
        const size_t start = i;
        while (i < text.size() && text[i] != ' ') {
            ++i;
        }
        if (i > start) {
            words.emplace_back(text.substr(start, i - start));
        }
    }
    return words;
}

std::optional<int64_t> parseDecimal(std::string_view text, int64_t low, int64_t high)
{
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars takes an optional '-' but no '+' or blanks, and ptr != end rejects trailing text.
    // So "12x" and " 12" fail, while "-3" passes when low allows it; out-of-range and overflowing
    // numbers fail too.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::string pingReplyText(std::string_view words, std::string_view stamp, std::string_view previous)
{
    std::string text;
    for (size_t at = 0; at < words.size();) {
        // compare takes at most 7 characters from at, so a shorter tail never matches, and
        // inserted text is not scanned again. For example, "T{stamp}/{previous}" with 42 and 41
        // gives "T42/41".
        if (words.compare(at, 7, "{stamp}") == 0) {
            text += stamp;
            at += 7;
        } else if (words.compare(at, 10, "{previous}") == 0) {
            text += previous;
            at += 10;
        } else {
            text += words[at++];
        }
    }
    return text;
}

std::string greetingReply()
{
    return std::string("HELLO kestrun-testserver ") + kServerVersion + " " + kServerBuild;
}

std::string capabilitiesReply(bool uploadStats)
{
    std::string text = "CAPABILITIES GETIP PING DOWNLOAD UPLOAD";
    if (uploadStats) {
        text += " UPLOAD_STATS";
    }
    return text + " TRACEROUTE INITPLOSS ME PLOSS";
}

std::string plossReply(const LossCounts& counts)
{
    if (counts.received == 0) {
        return "PLOSS 0";
    }
    // The order here is received, duplicates, highest; recvEcho puts the last two the other way
    // round.
    return "PLOSS " + std::to_string(counts.received) + " " + std::to_string(counts.duplicates) + " " +
           std::to_string(counts.highest);
}

std::string recvEcho(int32_t id, int64_t clientTime, const LossCounts& counts)
{
    return "RECV " + std::to_string(id) + " " + std::to_string(clientTime) + " [" + std::to_string(counts.received) +
           " " + std::to_string(counts.highest) + " " + std::to_string(counts.duplicates) + "]";
}

std::string lossRecord(const LossRegistration& registration, uint64_t connection)
{
    JsonLine line;
    line.add("event", "ploss").add("connection", connection).add("registeredBy", registration.registeredBy);
    if (registration.id) {
        line.add("id", static_cast<int64_t>(*registration.id));
    }
    return line.add("clientId", registration.clientId)
        .add("peer", registration.peerAddress)
        .add("arrived", registration.counts.arrived)
        .add("dropped", registration.counts.dropped)
        .add("received", registration.counts.received)
        .add("duplicates", registration.counts.duplicates)
        .add("highest", registration.counts.highest)
        .text();
}

} // namespace Avemo::TestServer
