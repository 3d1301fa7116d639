#pragma once
// Everything the command line of the test server can set: where it listens,
// and the knobs that make it a source of ground truth and of faults.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Avemo::TestServer {

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 8080;
    // 0 = off; -1 = pick a free port (given as "any").
    int httpPort = 0;
    std::vector<int64_t> pingDelaysMs;      // used in turn, per connection
    int64_t pingErrorEvery = 0;             // refuse every Nth PING of a connection
    // The words of a PING's reply: "{stamp}" stands for the PING's number,
    // "{previous}" for the number of the connection's PING before it (empty
    // for the first). Empty: "PONG <n>", or "PONG" for a PING without one.
    std::string pingReply;
    double rateMbit = 0;                    // 0 = unpaced download payload
    int64_t dropEvery = 0;                  // drop every Nth LOSS datagram of a registration
    int64_t duplicateEvery = 0;             // count every Nth LOSS datagram twice
    int64_t overcountPloss = 0;             // PLOSS replies claim this many more received
    int64_t overcountEchoes = 0;            // RECV echoes claim this many more received
    int64_t echoDelayMs = 0;                // each RECV echo leaves this long after its datagram came
    // 0 = RECV echoes leave from the port the datagrams came to; else from a
    // UDP socket of their own on the same host and this port (-1 = "any").
    int echoPort = 0;
    int64_t splitRepliesMs = 0;             // 0 = each reply in one send; else two, this long apart
    int64_t splitRepliesAt = 0;             // bytes in the first of the two sends; 0 = half
    bool uploadStats = true;
    int64_t cutUploadStatsMs = 0;           // 0 = never; else statistics end this long after they were asked for
    int64_t silenceUploadStatsMs = 0;       // 0 = never; else statistics stop (connection kept) this long after
    int64_t overcountUploadStats = 0;       // 0, 1 = as received; else statistics report this many times the bytes
    std::set<std::string> refusedModes;     // "aes", "rotation", "plain"
    int64_t resetAfterBytes = 0;            // 0 = never reset a transfer connection
    std::set<std::string> stalledCommands;  // never answered
    std::set<std::string> errorCommands;    // answered with "ERROR"
    std::set<std::string> closeCommands;    // the connection is closed instead of an answer
    std::set<std::string> resetCommands;    // the connection is reset instead of an answer
    std::set<std::string> extraLineCommands; // the reply is followed by one unasked-for line in the same send
    std::string logPath;
    bool quiet = false;
    int64_t idleTimeoutMs = 60000;          // a silent client is dropped after this
    int maxConnections = 1024;
    // Legacy HTTP resources: a wait before each latency.txt answer, a status
    // that replaces the answer of a resource ("latency", "download" or
    // "upload"), and "Connection: close" on every answer.
    int64_t httpDelayMs = 0;
    std::map<std::string, int> httpStatus;
    bool httpClose = false;
    // Bytes the GETIP reply reports as the client's address instead of its
    // real one, so that a test can hand the client any text at all.
    std::optional<std::string> reportedAddress;
};

struct ParsedCommandLine {
    std::optional<ServerConfig> config;  // empty when the program should end
    int exitStatus = 0;                  // for the end: 0 after --help, 2 after an error
    std::string message;                 // usage or the error text
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

} // namespace Avemo::TestServer
