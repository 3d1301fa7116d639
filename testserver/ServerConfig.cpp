/*
 * Turns a list of command-line arguments into a ServerConfig, or into an exit status and a message
 * for the caller to print. Flags without a value are matched first. Every other flag takes the
 * next argument as its value, checks it against a range or a fixed set of words, and stores it. A
 * repeated scalar option keeps its last value, while command and mode options add to their sets.
 * Any invalid value stops parsing at once through fail, which drops the config and sets status 2
 * with the usage text appended.
 */
#include "testserver/ServerConfig.h"

#include "testserver/ProtocolText.h"

#include <cmath>
#include <functional>
#include <map>

namespace Avemo::TestServer {

namespace {

std::vector<std::string> splitCommas(const std::string& text)
{
    // Empty pieces are kept: "A,,B" gives {"A", "", "B"}, and an empty text gives one empty piece,
    // which callers then reject as an unknown name or an invalid number. When no comma is left,
    // comma - start is huge, and substr clamps it to the rest of the text.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            return parts;
        }
        start = comma + 1;
    }
}

// Pairs of hex digits to bytes; none for an odd count, an empty text or a
// character that is no hex digit.
std::optional<std::string> decodeHex(const std::string& hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = nibble(hex[i]), low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "0aFF" gives the two bytes 0x0A and 0xFF; each pair yields a value from 0
        // to 255.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

} // namespace

std::string usageText()
{
    // Each option listed here has a branch in parseCommandLine, which also accepts -h for --help.
    return "usage: kestrun-testserver [options]\n"
           "  --host ADDR               address to listen on (default 127.0.0.1)\n"
           "  --port N                  TCP and UDP port (default 8080; 0 picks a free one)\n"
           "  --http-port N|any         HTTP port for the legacy resources (0 = off)\n"
           "  --ping-delay-ms LIST      delay before each PING reply, from the line's arrival;\n"
           "                            a comma list is used in turn\n"
           "  --ping-error-every N      answer every Nth PING of a connection with ERROR\n"
           "  --ping-reply TEXT         answer PING with TEXT: {stamp} is the PING's number,\n"
           "                            {previous} that of the PING before it on the connection\n"
           "  --rate-mbit R             pace each connection's download payload to R Mbit/s\n"
           "  --drop-every N            drop every Nth LOSS datagram of a registration\n"
           "  --duplicate-every N       count every Nth LOSS datagram twice\n"
           "  --overcount-ploss N       PLOSS replies claim N more datagrams received than came\n"
           "  --overcount-echoes N      RECV echoes claim N more datagrams received than came\n"
           "  --echo-delay-ms N         send each RECV echo N ms after its datagram came\n"
           "  --echo-port N|any         send RECV echoes from UDP port N of the same host (0 = off)\n"
           "  --split-replies-ms N      write every reply in two pieces, N ms apart\n"
           "  --split-replies-at B      with --split-replies-ms, the first piece is B bytes (default half)\n"
           "  --no-upload-stats         neither offer nor serve UPLOAD_STATS\n"
           "  --cut-upload-stats-ms N   close a statistics connection N ms after its request;\n"
           "                            later requests of the same client are refused\n"
           "  --silence-upload-stats-ms N  stop reporting on a statistics connection N ms after its\n"
           "                            request, keeping it open; later requests of the same\n"
           "                            client are acknowledged and never reported on\n"
           "  --overcount-upload-stats N  statistics report N times the bytes received, as a relay\n"
           "                            that multiplies them would\n"
           "  --refuse aes|rotation|plain  refuse greetings in that mode (repeatable)\n"
           "  --reset-after-bytes N     reset a transfer connection after N payload bytes\n"
           "  --stall COMMAND           never answer COMMAND (repeatable, or a comma list)\n"
           "  --error-reply COMMAND     answer COMMAND with ERROR (repeatable, or a comma list)\n"
           "  --close-on COMMAND        close the connection instead of answering COMMAND (repeatable)\n"
           "  --reset-on COMMAND        reset the connection instead of answering COMMAND (repeatable)\n"
           "  --extra-line COMMAND      send one more line with COMMAND's reply (repeatable, or a comma list)\n"
           "  --http-delay-ms N         wait N ms before each latency.txt answer\n"
           "  --http-status RESOURCE=CODE  answer latency, download or upload with CODE (repeatable)\n"
           "  --http-close              every HTTP answer says Connection: close, then the server closes\n"
           "  --reported-ip-hex HEX     GETIP reports these bytes (hex) as the client's address\n"
           "  --log FILE                JSON lines of connections, packet-loss registrations and traces\n"
           "  --idle-timeout-ms N       drop a client silent for N ms (default 60000)\n"
           "  --max-connections N       concurrent connections (default 1024)\n"
           "  --quiet                   no per-connection lines on standard error\n"
           "  --help                    this text\n";
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args)
{
    ServerConfig config;
    ParsedCommandLine result;
    // Returns a copy of result, so each failing branch can end with return fail(...). The config
    // is reset there, so a failure never carries a partial config.
    auto fail = [&result](const std::string& text) {
        result.config.reset();
        result.exitStatus = 2;
        result.message = "kestrun-testserver: " + text + "\n" + usageText();
        return result;
    };
    // Names are matched exactly against knownCommands, so "ping" is refused. An empty returned
    // string means every name was accepted.
    auto commandList = [&](const std::string& flag, const std::string& value, std::set<std::string>& into) {
        for (const std::string& name : splitCommas(value)) {
            if (!isKnownCommand(name)) {
                return "unknown command '" + name + "' for " + flag;
            }
            into.insert(name);
        }
        return std::string();
    };

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // --help takes effect only if it comes before any invalid argument; everything after it is
        // ignored.
        if (flag == "--help" || flag == "-h") {
            result.exitStatus = 0;
            result.message = usageText();
            return result;
        }
        if (flag == "--no-upload-stats") {
            // Flags without a value are matched before the value check, so they may come last.
            config.uploadStats = false;
            continue;
        }
        if (flag == "--quiet") {
            config.quiet = true;
            continue;
        }
        if (flag == "--http-close") {
            config.httpClose = true;
            continue;
        }
        // A value-taking flag at the end reports a missing value, and a bare word at the end
        // reports an unknown argument. A bare word with something after it takes that as its value
        // and then fails as an unknown option, as with "foo bar".
        if (i + 1 >= args.size()) {
            return fail(flag.rfind("--", 0) == 0 ? "missing value for " + flag : "unknown argument " + flag);
        }
        // The next argument is always taken as the value, even one that starts with "--": "--host
        // --quiet" sets the host to "--quiet".
        const std::string& value = args[++i];
        std::string error;
        if (flag == "--host") {
            config.host = value;
        } else if (flag == "--port") {
            auto port = parseDecimal(value, 0, 65535);
            if (!port) return fail("invalid port " + value);
            config.port = static_cast<int>(*port);
        } else if (flag == "--http-port" || flag == "--echo-port") {
            // A port, 0 for off, or "any" (-1) for a free one.
            auto port = value == "any" ? std::optional<int64_t>(-1) : parseDecimal(value, 0, 65535);
            if (!port) return fail("invalid " + std::string(flag == "--http-port" ? "HTTP" : "echo") + " port " + value);
            (flag == "--http-port" ? config.httpPort : config.echoPort) = static_cast<int>(*port);
        } else if (flag == "--ping-delay-ms") {
            // Each --ping-delay-ms replaces the whole list. "10,0,250" gives three delays, and any
            // empty or out-of-range piece fails.
            config.pingDelaysMs.clear();
            for (const std::string& part : splitCommas(value)) {
                auto delay = parseDecimal(part, 0, 600000);
                if (!delay) return fail("invalid ping delay " + part);
                config.pingDelaysMs.push_back(*delay);
            }
        } else if (flag == "--echo-delay-ms") {
            // Delays and pauses are whole milliseconds from 0 to 600000.
            auto delay = parseDecimal(value, 0, 600000);
            if (!delay) return fail("invalid echo delay " + value);
            config.echoDelayMs = *delay;
        } else if (flag == "--split-replies-ms") {
            auto pause = parseDecimal(value, 0, 600000);
            if (!pause) return fail("invalid reply split pause " + value);
            config.splitRepliesMs = *pause;
        } else if (flag == "--split-replies-at") {
            auto at = parseDecimal(value, 1, 65536);
            if (!at) return fail("invalid reply split point " + value);
            config.splitRepliesAt = *at;
        } else if (flag == "--rate-mbit") {
            char* end = nullptr;
            // strtod accepts leading blanks and forms such as "1e3". end must reach the
            // terminator, isfinite rejects nan and inf, and the rate must lie between 0 and 1e7.
            const double rate = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !std::isfinite(rate) || rate < 0 || rate > 1e7) {
                return fail("invalid rate " + value);
            }
            config.rateMbit = rate;
        } else if (flag == "--drop-every" || flag == "--duplicate-every" || flag == "--reset-after-bytes" ||
                   flag == "--idle-timeout-ms" || flag == "--max-connections" || flag == "--ping-error-every" ||
                   flag == "--cut-upload-stats-ms" || flag == "--silence-upload-stats-ms" ||
                   flag == "--overcount-ploss" || flag == "--overcount-echoes" || flag == "--overcount-upload-stats") {
            // The idle timeout and the connection limit must be at least 1, while the other counts
            // allow 0. Every count is bounded at INT64_MAX / 2.
            const int64_t low = (flag == "--idle-timeout-ms" || flag == "--max-connections") ? 1 : 0;
            auto number = parseDecimal(value, low, INT64_MAX / 2);
            if (!number) return fail("invalid value " + value + " for " + flag);
            if (flag == "--drop-every") config.dropEvery = *number;
            if (flag == "--duplicate-every") config.duplicateEvery = *number;
            if (flag == "--overcount-ploss") config.overcountPloss = *number;
            if (flag == "--overcount-echoes") config.overcountEchoes = *number;
            if (flag == "--reset-after-bytes") config.resetAfterBytes = *number;
            if (flag == "--ping-error-every") config.pingErrorEvery = *number;
            if (flag == "--cut-upload-stats-ms") config.cutUploadStatsMs = *number;
            if (flag == "--silence-upload-stats-ms") config.silenceUploadStatsMs = *number;
            // Values above 1000 are silently lowered to 1000.
            if (flag == "--overcount-upload-stats") config.overcountUploadStats = std::min<int64_t>(*number, 1000);
            if (flag == "--idle-timeout-ms") config.idleTimeoutMs = *number;
            // Capped at 100000 before the narrowing to int.
            if (flag == "--max-connections") config.maxConnections = static_cast<int>(std::min<int64_t>(*number, 100000));
        } else if (flag == "--refuse") {
            // A comma list works here too, so "--refuse aes,plain" adds both modes. An unknown or
            // empty mode fails the whole parse.
            for (const std::string& mode : splitCommas(value)) {
                if (mode != "aes" && mode != "rotation" && mode != "plain") {
                    return fail("--refuse takes aes, rotation or plain, not '" + mode + "'");
                }
                config.refusedModes.insert(mode);
            }
        } else if (flag == "--stall") {
            // The five command options share commandList; its message, if any, becomes a failure
            // after the chain.
            error = commandList(flag, value, config.stalledCommands);
        } else if (flag == "--error-reply") {
            error = commandList(flag, value, config.errorCommands);
        } else if (flag == "--close-on") {
            error = commandList(flag, value, config.closeCommands);
        } else if (flag == "--reset-on") {
            error = commandList(flag, value, config.resetCommands);
        } else if (flag == "--extra-line") {
            error = commandList(flag, value, config.extraLineCommands);
        } else if (flag == "--http-delay-ms") {
            auto delay = parseDecimal(value, 0, 600000);
            if (!delay) return fail("invalid HTTP delay " + value);
            config.httpDelayMs = *delay;
        } else if (flag == "--http-status") {
            // The resource is the text before the first '='. "latency=500" maps latency to 500,
            // while "=500" or a text without '=' fails. A later setting for the same resource
            // replaces the earlier one.
            const size_t equals = value.find('=');
            const std::string resource = value.substr(0, equals);
            if (equals == std::string::npos ||
                (resource != "latency" && resource != "download" && resource != "upload")) {
                return fail("--http-status takes latency=CODE, download=CODE or upload=CODE, not '" + value + "'");
            }
            // Every answer carries a body, which 204 and 304 may not have.
            auto code = parseDecimal(value.substr(equals + 1), 200, 599);
            if (!code || *code == 204 || *code == 304) {
                return fail("invalid HTTP status in " + value + " (200..599, not 204 or 304)");
            }
            config.httpStatus[resource] = static_cast<int>(*code);
        } else if (flag == "--reported-ip-hex") {
            auto bytes = decodeHex(value);
            if (!bytes) return fail("invalid hex bytes " + value);
            // Any non-empty hex text of even length is accepted; the number of bytes is not
            // checked here.
            config.reportedAddress = *bytes;
        } else if (flag == "--ping-reply") {
            // One line: the client reads up to the line feed.
            if (value.find_first_of("\r\n") != std::string::npos) return fail("--ping-reply must be one line");
            // Only CR and LF are rejected; the {stamp} and {previous} placeholders are left for
            // pingReplyText.
            config.pingReply = value;
        } else if (flag == "--log") {
            config.logPath = value;
        } else {
            return fail("unknown option " + flag);
        }
        if (!error.empty()) {
            return fail(error);
        }
    }
    // Reached only when every argument has parsed; the local config is copied into the result.
    result.config = config;
    return result;
}

} // namespace Avemo::TestServer
