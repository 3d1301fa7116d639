#pragma once
// The texts of the line protocol that more than one piece of the server
// needs: command names, number parsing, fixed replies and log records.
#include "testserver/LossRegistry.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Avemo::TestServer {

inline constexpr const char* kServerVersion = "1.0.0";
inline constexpr const char* kServerBuild = "testserver";
// The line --extra-line adds to a reply: it answers nothing the client asked.
inline constexpr const char* kExtraLine = "NOTICE this line answers no request";

const std::set<std::string>& knownCommands();
bool isKnownCommand(const std::string& word);
// A printable line whose first word is a command.
bool isKnownCommandLine(const std::string& line);

// Words separated by blanks; runs of blanks count as one.
std::vector<std::string> splitWords(std::string_view text);

// A whole decimal number within [low, high], optional leading '-'.
std::optional<int64_t> parseDecimal(std::string_view text, int64_t low, int64_t high);

// The --ping-reply words with every "{stamp}" replaced by the PING's number
// and every "{previous}" by the connection's PING before it.
std::string pingReplyText(std::string_view words, std::string_view stamp, std::string_view previous);

std::string greetingReply();
std::string capabilitiesReply(bool uploadStats);
// "PLOSS <received>" before anything arrived, else received, duplicates and
// the highest sequence number.
std::string plossReply(const LossCounts& counts);
// The echo of a timed LOSS datagram: id, the client's time, then received,
// highest sequence number and duplicates.
std::string recvEcho(int32_t id, int64_t clientTime, const LossCounts& counts);

std::string lossRecord(const LossRegistration& registration, uint64_t connection);

} // namespace Avemo::TestServer
