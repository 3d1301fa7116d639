/*
 * Serves one TCP client of the test server. run() gathers newline-ended lines in a fixed buffer;
 * greet() lets the first line fix the line cipher mode, and dispatch() routes each later decoded
 * line to its handler, which answers through reply() and returns a Next telling run() to continue,
 * close or reset. Configuration sets in the shared ServerContext can make a command stall, fail,
 * close or reset, add an extra line to its reply or split replies with a pause. Byte and command
 * counters and an end reason build up in members and become one JSON record when run() ends.
 */
#include "testserver/CommandConnection.h"

#include "testserver/Clock.h"
#include "testserver/JsonLine.h"
#include "testserver/PayloadWriter.h"
#include "testserver/ProtocolText.h"
#include "testserver/RouteTracer.h"
#include "testserver/SocketIo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace Avemo::TestServer {

// Peer address and port are turned into text once, for the log records, the GETIP answer and the
// upload group key.
CommandConnection::CommandConnection(ServerContext& context, int fd, const sockaddr_storage& peer, uint64_t id)
    : m_context(context),
      m_fd(fd),
      m_id(id),
      m_peerAddress(addressText(peer)),
      m_peerPort(addressPort(peer)),
      m_buffer(kBufferSize)
{
}

CommandConnection::~CommandConnection() = default;

void CommandConnection::run()
{
    m_startWall = wallMicros();
    m_startMono = monotonicMicros();
    // A read that then fails with EAGAIN is recorded by receive() as an idle timeout.
    setTimeouts(m_fd, m_context.config.idleTimeoutMs);
    if (m_context.config.splitRepliesMs > 0) {
        // Each half of a split reply leaves at once, not when the first is acknowledged.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    m_context.log.write(JsonLine()
                            .add("event", "open")
                            .add("connection", m_id)
                            .add("kind", "tcp")
                            .add("peer", m_peerAddress)
                            .add("peerPort", m_peerPort)
                            .add("timeUs", m_startWall)
                            .text());
    Next next = Next::Continue;
    // Each turn either answers one complete line from the buffer or reads more; a line is handled
    // only once its '\n' is in the buffer.
    while (next == Next::Continue && !m_context.stopping.load()) {
        const std::string_view pending = m_buffer.pending();
        const size_t lf = pending.find('\n');
        if (lf == std::string_view::npos) {
            // No newline yet but more than kMaxLine bytes pending: the line can never fit, so the
            // error is sent once (m_discarding suppresses repeats) and bytes are thrown away until
            // a newline ends the discarded line.
            if (pending.size() > kMaxLine) {
                // Drop the overlong line up to its end; the buffer never grows.
                if (!m_discarding && !reply("ERROR line too long")) {
                    break;
                }
                m_discarding = true;
                m_buffer.clear();
            }
            // Once input has ended (seen during a wait) no more reads are tried; reaching here
            // means no complete line is left to answer.
            if (m_inputEnded || !receive()) {
                break;
            }
            continue;
        }
        // The wire length includes the '\n' and any '\r' still in raw; UPLOAD counts it toward its
        // announced size.
        const size_t wireLength = lf + 1;
        const std::string raw(pending.substr(0, lf));
        // The line's arrival time is taken before consume() drops its bytes; PING delays and
        // UPLOAD timing count from it.
        m_lineArrival = m_buffer.arrivalOf(lf);
        m_buffer.consume(wireLength);
        // The newline that ends a discarded overlong line is swallowed without a reply, since its
        // error was already sent.
        if (m_discarding) {
            m_discarding = false;
            continue;
        }
        // A complete line still longer than kMaxLine counting its '\n' is refused; e.g. a line of
        // exactly kMaxLine bytes plus its newline is refused here.
        if (wireLength > kMaxLine) {
            next = reply("ERROR line too long") ? Next::Continue : Next::Close;
            continue;
        }
        next = handleLine(raw, wireLength);
    }
    // A connection that was still willing to continue when the stop came ends as "shutdown";
    // reasons set by handlers stand.
    if (m_context.stopping.load() && next == Next::Continue) {
        m_endReason = "shutdown";
    }
    // A Reset whose reason still reads "closed" is reported as "reset-after-bytes"; configured
    // resets have already set their own reason.
    if (next == Next::Reset) {
        if (m_endReason == "closed")
            m_endReason = "reset-after-bytes";
        armReset(m_fd);
    }
    // Released before the record is written, so the loss record precedes the connection record in
    // the log.
    releaseLossRegistration();
    writeRecord();
}

// Reads once into the buffer; on success counts the bytes and keeps the arrival time of the newest
// data, on failure records why input ended and returns false.
bool CommandConnection::receive()
{
    const ssize_t n = m_buffer.fill(m_fd);
    if (n > 0) {
        m_bytesReceived += n;
        m_lastArrival = m_buffer.lastArrival();
        return true;
    }
    // 0 is an orderly close by the peer; EAGAIN/EWOULDBLOCK come from the receive timeout;
    // ECONNRESET is a reset; any other error keeps strerror's text.
    if (n == 0) {
        m_endReason = "closed";
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        m_endReason = "idle-timeout";
    } else {
        m_endReason = errno == ECONNRESET ? "reset-by-client" : std::string("error: ") + std::strerror(errno);
    }
    return false;
}

CommandConnection::Next CommandConnection::handleLine(std::string_view raw, size_t wireLength)
{
    // Until a greeting has fixed the mode, every line is tried as a greeting.
    if (m_cipher.mode() == LineMode::Undecided) {
        return greet(raw, wireLength);
    }
    return dispatch(m_cipher.decode(raw), wireLength);
}

CommandConnection::Next CommandConnection::greet(std::string_view raw, size_t wireLength)
{
    auto greeting = LineCipher::detectGreeting(raw);
    if (!greeting) {
        // A client that skips the greeting may still speak plain commands.
        std::string text(raw);
        // Plain lines may end in CRLF, so the '\r' is stripped before the command check.
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        // A known command without a greeting switches the connection to plain mode for good,
        // unless plain is refused; otherwise the line counts under "?" and the mode stays
        // undecided, so the next line is tried as a greeting again.
        if (isKnownCommandLine(text) && m_context.config.refusedModes.count("plain") == 0) {
            m_cipher.setPlain();
            return dispatch(text, wireLength);
        }
        ++m_commands["?"];
        return replyPlain("ERROR expected a greeting") ? Next::Continue : Next::Close;
    }
    const std::string modeName = lineModeName(greeting->mode);
    // A refused mode leaves the mode undecided, so the client may greet again in another; the
    // answer goes out uncoded because no cipher was adopted.
    if (m_context.config.refusedModes.count(modeName) != 0) {
        ++m_commands["HI"];
        return replyPlain("ERROR " + modeName + " greeting refused") ? Next::Continue : Next::Close;
    }
    // HI's configured behaviours are checked here, in the same order as dispatch() uses, before
    // the mode is adopted; a stalled or refused greeting leaves the connection undecided.
    if (auto end = configuredEnd("HI")) {
        ++m_commands["HI"];
        return *end;
    }
    if (m_context.config.stalledCommands.count("HI") != 0) {
        ++m_commands["HI"];
        return Next::Continue;
    }
    if (m_context.config.errorCommands.count("HI") != 0) {
        ++m_commands["HI"];
        return replyPlain("ERROR refused by configuration") ? Next::Continue : Next::Close;
    }
    // After adopt() the greeting's own command text is dispatched as the first command, so its
    // reply goes out in the adopted mode.
    m_cipher.adopt(*greeting);
    return dispatch(greeting->text, wireLength);
}

// Reset wins over close when a command is in both sets; the reason is set here, so callers only
// return the Next.
std::optional<CommandConnection::Next> CommandConnection::configuredEnd(const std::string& command)
{
    if (m_context.config.resetCommands.count(command) != 0) {
        m_endReason = "reset-by-configuration";
        return Next::Reset;
    }
    if (m_context.config.closeCommands.count(command) != 0) {
        m_endReason = "closed-by-configuration";
        return Next::Close;
    }
    return std::nullopt;
}

CommandConnection::Next CommandConnection::dispatch(const std::string& text, size_t wireLength)
{
    const std::vector<std::string> words = splitWords(text);
    const std::string command = words.empty() ? std::string() : words[0];
    // An empty line yields an empty command and no arguments.
    const std::vector<std::string> args(words.empty() ? words.begin() : words.begin() + 1, words.end());
    if (!isKnownCommand(command)) {
        ++m_commands["?"];
        return reply("ERROR unknown command") ? Next::Continue : Next::Close;
    }
    ++m_commands[command];
    // Set before any reply of this command, so its first reply carries the extra line and reply()
    // clears the flag.
    m_extraLineDue = m_context.config.extraLineCommands.count(command) != 0;
    // UPLOAD skips the checks below and applies its stall and error settings itself after reading
    // the payload, so payload bytes are never taken for command lines.
    if (command == "UPLOAD") {
        return onUpload(args, wireLength);  // the payload is read before any answer
    }
    if (auto end = configuredEnd(command)) {
        return *end;
    }
    if (m_context.config.stalledCommands.count(command) != 0) {
        return Next::Continue;
    }
    if (m_context.config.errorCommands.count(command) != 0) {
        return reply("ERROR refused by configuration") ? Next::Continue : Next::Close;
    }
    bool sent = true;
    if (command == "HI") {
        return onHello(args);
    } else if (command == "CAPABILITIES") {
        sent = reply(capabilitiesReply(m_context.config.uploadStats));
    } else if (command == "GETIP") {
        sent = reply("YOURIP " + m_context.config.reportedAddress.value_or(m_peerAddress));
    } else if (command == "PING") {
        return onPing(args);
    } else if (command == "DOWNLOAD") {
        return onDownload(args);
    } else if (command == "UPLOAD_STATS") {
        return onUploadStats(args);
    } else if (command == "TRACEROUTE") {
        // TRACEROUTE gets the raw text after the command word, so its CONFIG text keeps its own
        // spacing.
        return onTraceroute(text.substr(text.find(command) + command.size()));
    } else if (command == "INITPLOSS") {
        return onInitPloss();
    } else if (command == "ME") {
        return onMe(args);
    } else if (command == "PLOSS") {
        return onPloss();
    }
    // Only CAPABILITIES and GETIP reach here; the other commands return their handler's Next.
    return sent ? Next::Continue : Next::Close;
}

// The client id is the arguments joined with single spaces; it keys the upload group and goes into
// the log and loss registrations.
CommandConnection::Next CommandConnection::onHello(const std::vector<std::string>& args)
{
    std::string id;
    for (size_t i = 0; i < args.size(); ++i) {
        id += (i ? " " : "") + args[i];
    }
    if (id.size() > kMaxClientId) {
        return reply("ERROR client id too long") ? Next::Continue : Next::Close;
    }
    m_clientId = id;
    return reply(greetingReply()) ? Next::Continue : Next::Close;
}

CommandConnection::Next CommandConnection::onPing(const std::vector<std::string>& args)
{
    const auto& delays = m_context.config.pingDelaysMs;
    // The counter advances even when the reply is refused, so the delay list and pingErrorEvery
    // both follow the n-th PING of the connection.
    const uint64_t number = m_pingIndex++;
    if (!delays.empty()) {
        // The delay counts from the arrival of the line, so PINGs sent
        // together or during this wait each get their own delay rather than
        // the sum of those before them.
        const int64_t delayMs = delays[number % delays.size()];
        // waitReading() fails only on a stop, which closes without a reply.
        if (!waitReading(m_lineArrival + delayMs * 1000)) {
            return Next::Close;
        }
    }
    const std::string stamp = args.empty() ? std::string() : args[0];
    // The previous stamp is kept even when that PING's reply was refused, for reply templates that
    // use it.
    const std::string previous = std::exchange(m_previousPing, stamp);
    // A refused PING still takes its turn in the delay list.
    const int64_t errorEvery = m_context.config.pingErrorEvery;
    // e.g. errorEvery 3: PINGs numbered 2, 5, 8 (the third, sixth, ninth) are refused.
    if (errorEvery > 0 && (number + 1) % static_cast<uint64_t>(errorEvery) == 0) {
        return reply("ERROR refused by configuration") ? Next::Continue : Next::Close;
    }
    const std::string& words = m_context.config.pingReply;
    if (words.empty()) {
        return reply(stamp.empty() ? std::string("PONG") : "PONG " + stamp) ? Next::Continue : Next::Close;
    }
    return reply(pingReplyText(words, stamp, previous)) ? Next::Continue : Next::Close;
}

// Waits until the monotonic deadline while reading whatever arrives, in slices of up to 20 ms so a
// stop is seen; true when the deadline passed, false on stop.
bool CommandConnection::waitReading(int64_t deadlineMicros)
{
    constexpr int64_t kSlice = 20000;
    while (!m_context.stopping.load()) {
        const int64_t left = deadlineMicros - monotonicMicros();
        if (left <= 0) {
            return true;
        }
        // With input ended or the buffer full nothing more can be read, so it only sleeps.
        if (m_inputEnded || m_buffer.full()) {
            return sleepUntil(deadlineMicros, m_context.stopping);
        }
        // Whatever the client sends meanwhile is read now, so that it is
        // stamped with its own arrival and not with the end of this wait.
        pollfd watch{m_fd, POLLIN, 0};
        const int64_t wait = std::min(left, kSlice);
        // e.g. 15,000 µs left becomes {0 s, 15,000,000 ns}.
        const timespec slice{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000 * 1000)};
        // Data that arrived stays in the buffer; the main loop answers its lines after the current
        // one.
        if (::ppoll(&watch, 1, &slice, nullptr) > 0 && !receive()) {
            m_inputEnded = true;  // its lines so far are still answered
        }
    }
    return false;
}

// A limit of 0 or less disables the reset; m_transferBytes is what UPLOAD adds to and what
// writePayload is given for DOWNLOAD.
bool CommandConnection::transferLimitReached() const
{
    return m_context.config.resetAfterBytes > 0 && m_transferBytes >= m_context.config.resetAfterBytes;
}

CommandConnection::Next CommandConnection::onDownload(const std::vector<std::string>& args)
{
    // Exactly one argument from 1 to kMaxTransfer, or the request is refused.
    const auto size = args.size() == 1 ? parseDecimal(args[0], 1, kMaxTransfer) : std::nullopt;
    if (!size) {
        return reply("ERROR DOWNLOAD takes a byte count from 1 to 2^40") ? Next::Continue : Next::Close;
    }
    int64_t sent = 0;
    // sent reports what was written even when the payload stopped early, so the counters hold on
    // every end.
    const PayloadEnd end = writePayload(m_context, m_fd, *size, m_transferBytes, sent);
    m_bytesSent += sent;
    m_downloadBytes += sent;
    switch (end) {
    case PayloadEnd::Done: return Next::Continue;
    case PayloadEnd::ResetLimit: return Next::Reset;
    case PayloadEnd::SendTimeout: m_endReason = "send-timeout"; break;
    case PayloadEnd::ClientGone: m_endReason = "client-gone"; break;
    case PayloadEnd::Stopped: m_endReason = "shutdown"; break;
    }
    return Next::Close;
}

CommandConnection::Next CommandConnection::onUpload(const std::vector<std::string>& args, size_t wireLength)
{
    const int64_t commandArrival = m_lineArrival;
    const auto size = args.empty() ? std::nullopt : parseDecimal(args[0], 1, kMaxTransfer);
    // e.g. "UPLOAD 10\n" is 10 bytes on the wire, so 10 is the smallest size that line may
    // announce, leaving no payload to read.
    if (!size || *size < static_cast<int64_t>(wireLength)) {
        return reply("ERROR UPLOAD takes a byte count no smaller than its command line") ? Next::Continue
                                                                                         : Next::Close;
    }
    // The announced size counts from the first byte of the command line as
    // it arrived, so the line's own wire bytes are upload bytes too.
    const std::string group = uploadGroup();
    m_context.uploads.addBytes(group, static_cast<int64_t>(wireLength), commandArrival);
    m_uploadBytes += static_cast<int64_t>(wireLength);
    m_transferBytes += static_cast<int64_t>(wireLength);
    // e.g. UPLOAD 1000 on a 12-byte line leaves 988 payload bytes.
    int64_t remaining = *size - static_cast<int64_t>(wireLength);
    while (remaining > 0) {
        if (transferLimitReached()) {
            return Next::Reset;
        }
        // Payload bytes already buffered behind the command line are used first; only an empty
        // buffer triggers a read, and a failed read closes with receive()'s reason.
        if (m_buffer.size() == 0 && !receive()) {
            return Next::Close;
        }
        const int64_t take = std::min<int64_t>(remaining, static_cast<int64_t>(m_buffer.size()));
        m_buffer.consume(static_cast<size_t>(take));
        remaining -= take;
        m_uploadBytes += take;
        m_transferBytes += take;
        // Each chunk is credited at the time of the latest read, not when it was consumed.
        m_context.uploads.addBytes(group, take, m_lastArrival);
        if (m_context.stopping.load()) {
            return Next::Close;
        }
    }
    if (transferLimitReached()) {
        return Next::Reset;
    }
    if (m_context.config.stalledCommands.count("UPLOAD") != 0) {
        return Next::Continue;
    }
    if (m_context.config.errorCommands.count("UPLOAD") != 0) {
        return reply("ERROR refused by configuration") ? Next::Continue : Next::Close;
    }
    // e.g. line at 1,000,000 µs and last payload read at 1,250,000 µs gives "OK <size> 250000".
    const int64_t micros = m_lastArrival - commandArrival;
    return reply("OK " + std::to_string(*size) + " " + std::to_string(micros)) ? Next::Continue : Next::Close;
}

CommandConnection::Next CommandConnection::onUploadStats(const std::vector<std::string>& args)
{
    if (!m_context.config.uploadStats) {
        return reply("ERROR UPLOAD_STATS is switched off") ? Next::Continue : Next::Close;
    }
    // All three arguments must be decimals from 0 to INT32_MAX, or the request is refused.
    const auto duration = args.size() == 3 ? parseDecimal(args[0], 0, INT32_MAX) : std::nullopt;
    const auto interval = args.size() == 3 ? parseDecimal(args[1], 0, INT32_MAX) : std::nullopt;
    const auto resume = args.size() == 3 ? parseDecimal(args[2], 0, INT32_MAX) : std::nullopt;
    if (!duration || !interval || !resume) {
        return reply("ERROR UPLOAD_STATS takes duration, interval and resume index") ? Next::Continue
                                                                                      : Next::Close;
    }
    const std::string group = uploadGroup();
    const int64_t cutMs = m_context.config.cutUploadStatsMs;
    // A group marked by cutStatistics() in an earlier series is refused from then on.
    if (cutMs > 0 && m_context.uploads.statisticsCut(group)) {
        return reply("ERROR upload statistics were cut by configuration") ? Next::Continue : Next::Close;
    }
    m_context.uploads.openSeries(group, static_cast<uint32_t>(*resume));
    if (!reply("OK UPLOAD_STATS")) {
        return Next::Close;
    }
    // An interval of 0 means 100 ms; others are clamped to 5..10,000 ms, e.g. 2 becomes 5 ms and
    // 20,000 becomes 10 s.
    const int64_t intervalMicros = (*interval == 0 ? 100 : std::clamp<int64_t>(*interval, 5, 10000)) * 1000;
    const int64_t cutAt = cutMs > 0 ? monotonicMicros() + cutMs * 1000 : 0;
    // A silenced measurement keeps its connection open and says nothing.
    const int64_t silenceMs = m_context.config.silenceUploadStatsMs;
    // A group silenced by an earlier series starts silent.
    bool silent = silenceMs > 0 && m_context.uploads.statisticsSilenced(group);
    const int64_t silenceAt = silenceMs > 0 ? monotonicMicros() + silenceMs * 1000 : 0;
    int64_t due = monotonicMicros() + intervalMicros;
    bool overcounted = false; // logged once per connection
    char scratch[4096];
    int64_t lastActivity = monotonicMicros();
    // Reports until the client closes; anything it sends meanwhile is read
    // and ignored, so that its close is seen at once. A client that neither
    // uploads nor speaks for the idle time is let go.
    while (!m_context.stopping.load()) {
        // The idle clock restarts on every read and every sample sent; a silenced series sends
        // none, so it ends here unless the client talks.
        if (monotonicMicros() - lastActivity > m_context.config.idleTimeoutMs * 1000) {
            m_endReason = "idle-timeout";
            return Next::Close;
        }
        pollfd watch{m_fd, POLLIN, 0};
        // Waits until the next due time but at most 50 ms, so the idle, cut and silence checks run
        // at least that often; waits under 1 ms round down to 0.
        const int64_t wait = std::max<int64_t>(0, std::min<int64_t>(due - monotonicMicros(), 50000));
        const int ready = ::poll(&watch, 1, static_cast<int>(wait / 1000));
        if (ready > 0) {
            const ssize_t n = ::recv(m_fd, scratch, sizeof(scratch), MSG_DONTWAIT);
            // EAGAIN and EINTR count as nothing read; any other error is treated as a reset by the
            // client.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                m_endReason = n == 0 ? "closed" : "reset-by-client";
                return Next::Close;
            }
            m_bytesReceived += std::max<ssize_t>(n, 0);
            lastActivity = monotonicMicros();
        }
        const int64_t now = monotonicMicros();
        if (cutAt > 0 && now >= cutAt) {
            m_context.uploads.cutStatistics(group);
            m_endReason = "upload-stats-cut";
            return Next::Close;
        }
        if (silenceAt > 0 && now >= silenceAt && !silent) {
            m_context.uploads.silenceStatistics(group);
            silent = true;
            m_context.log.write(JsonLine()
                                    .add("event", "upload-stats-silenced")
                                    .add("connection", m_id)
                                    .add("clientId", m_clientId)
                                    .add("timeUs", wallMicros())
                                    .text());
        }
        if (now < due) {
            continue;
        }
        // Due times step by whole intervals so the cadence does not drift; e.g. interval 100 ms,
        // due 1.0 s, now 1.35 s gives 1.1 s, which is past, so the next is 1.45 s with no burst of
        // catch-up samples.
        due += intervalMicros;
        if (due < now) {
            due = now + intervalMicros;
        }
        if (silent) {
            continue;
        }
        // When no sample is ready nothing is sent and the idle clock is not restarted.
        if (auto sample = m_context.uploads.nextSample(group, now)) {
            const int64_t factor = m_context.config.overcountUploadStats;
            // Only the first non-empty overcounted sample is logged, but every sample's bytes are
            // multiplied.
            if (factor > 1 && sample->bytes > 0 && !overcounted) {
                overcounted = true;
                m_context.log.write(JsonLine()
                                        .add("event", "upload-stats-overcounted")
                                        .add("connection", m_id)
                                        .add("clientId", m_clientId)
                                        .add("factor", factor)
                                        .add("timeUs", wallMicros())
                                        .text());
            }
            const std::string line = JsonLine()
                                         .add("t", "u")
                                         .add("b", factor > 1 ? sample->bytes * factor : sample->bytes)
                                         .add("e", sample->elapsedMs)
                                         .add("i", static_cast<int64_t>(sample->index))
                                         .text();
            if (!reply(line)) {
                return Next::Close;
            }
            lastActivity = now;
        }
    }
    return Next::Close;
}

CommandConnection::Next CommandConnection::onTraceroute(std::string arguments)
{
    if (!arguments.empty() && arguments.back() == '\r') {
        arguments.pop_back();
    }
    TraceRequest request;
    if (!parseTraceRequest(arguments, request)) {
        return reply("ERROR TRACEROUTE takes a host and an optional CONFIG text") ? Next::Continue : Next::Close;
    }
    // A host name is at most 253 bytes; with 30 hops the reply then always
    // fits the 4,096 bytes the client reads, in every mode.
    if (request.host.size() > kMaxHostName) {
        return reply("ERROR host name too long") ? Next::Continue : Next::Close;
    }
    // The trace runs in this thread: the connection answers nothing else until traceRoute returns,
    // which is given the stop flag.
    const int64_t start = monotonicMicros();
    const TraceResult trace = traceRoute(request.host, m_context.stopping);
    // e.g. hops a and b give ["a","b"], each quoted by jsonQuoted, for addRaw.
    std::string hops = "[";
    for (const std::string& hop : trace.hops) {
        hops += (hops.size() > 1 ? "," : "") + jsonQuoted(hop);
    }
    hops += "]";
    JsonLine record;
    record.add("event", "traceroute")
        .add("connection", m_id)
        .add("host", request.host)
        .add("config", request.config)
        .add("address", trace.address)
        .addRaw("hops", hops)
        .add("reached", trace.reached)
        .add("durationMs", (monotonicMicros() - start) / 1000);
    if (!trace.ok) {
        record.add("error", trace.error);
    }
    m_context.log.write(record.text());
    // The log record is written either way; only a trace that worked is answered with its hops.
    if (!trace.ok) {
        return reply("ERROR " + trace.error) ? Next::Continue : Next::Close;
    }
    // Reply: TRACEROUTE, the host, the hop count, then each hop, all separated by spaces.
    std::string text = "TRACEROUTE " + request.host + " " + std::to_string(trace.hops.size());
    for (const std::string& hop : trace.hops) {
        text += " " + hop;
    }
    return reply(text) ? Next::Continue : Next::Close;
}

CommandConnection::Next CommandConnection::onInitPloss()
{
    // An earlier registration of this connection is dropped first, so it holds at most one.
    releaseLossRegistration();
    std::string reason;
    m_lossHandle = m_context.loss.registerPending(m_clientId, m_peerAddress, reason);
    // A handle of 0 means refused, with the cause left in reason.
    if (m_lossHandle == 0) {
        return reply("ERROR " + reason) ? Next::Continue : Next::Close;
    }
    return reply("OK INITPLOSS") ? Next::Continue : Next::Close;
}

CommandConnection::Next CommandConnection::onMe(const std::vector<std::string>& args)
{
    const auto id = args.size() == 2 ? parseDecimal(args[0], INT32_MIN, INT32_MAX) : std::nullopt;
    // The id must be given twice as identical text; e.g. "ME 7 7" registers 7, while "ME 7 07" is
    // refused although both parse to 7.
    if (!id || args[0] != args[1]) {
        return reply("ERROR ME takes the id twice") ? Next::Continue : Next::Close;
    }
    releaseLossRegistration();
    std::string reason;
    m_lossHandle = m_context.loss.registerId(static_cast<int32_t>(*id), m_clientId, m_peerAddress, reason);
    if (m_lossHandle == 0) {
        return reply("ERROR " + reason) ? Next::Continue : Next::Close;
    }
    return reply("OK ME " + args[0]) ? Next::Continue : Next::Close;
}

CommandConnection::Next CommandConnection::onPloss()
{
    const auto counts = m_lossHandle ? m_context.loss.counts(m_lossHandle) : std::nullopt;
    if (!counts) {
        return reply("ERROR no packet-loss registration on this connection") ? Next::Continue : Next::Close;
    }
    LossCounts said = *counts;
    // overcountPloss is added to the received count before it is reported.
    said.received += m_context.config.overcountPloss;
    return reply(plossReply(said)) ? Next::Continue : Next::Close;
}

// Every reply goes through the adopted cipher; kExtraLine is encoded on its own so it arrives as a
// separate line in the same mode.
bool CommandConnection::reply(const std::string& text)
{
    std::string wire = m_cipher.encode(text);
    if (m_extraLineDue) {
        // Once per command: the reply's first line only (an upload
        // statistics series sends many).
        m_extraLineDue = false;
        wire += m_cipher.encode(kExtraLine);
    }
    return sendReply(wire);
}

// Used while the mode is undecided: the text goes out uncoded with a newline, without the extra
// line, but still split when splitting is on.
bool CommandConnection::replyPlain(const std::string& text) { return sendReply(text + "\n"); }

bool CommandConnection::sendReply(const std::string& wire)
{
    bool sent = false;
    const int64_t pauseMs = m_context.config.splitRepliesMs;
    if (pauseMs > 0 && wire.size() > 1) {
        // The first half, a pause (reading what arrives meanwhile, so that
        // PING lines keep their own arrival stamps), then the rest.
        const int64_t at = m_context.config.splitRepliesAt;
        // A positive splitRepliesAt fixes the cut, capped so the second half keeps at least one
        // byte; otherwise the middle, e.g. a 21-byte reply splits after 10 bytes.
        size_t half = at > 0 ? std::min(static_cast<size_t>(at), wire.size() - 1) : wire.size() / 2;
        // Halves split a line: a first half that ended a whole line (a
        // reply with an added line behind it) would send that line a pause
        // later as a line of its own, which no client can tell from the
        // answer to its next request.
        if (at <= 0 && wire[half - 1] == '\n') {
            // e.g. "ABC\nDEFG\n" (9 bytes) halves at 4 after a newline, so the cut moves to 5 and
            // the first half is "ABC\nD".
            if (half + 1 < wire.size())
                ++half;
            else if (half > 1)
                --half;
        }
        sent = sendAll(m_fd, wire.data(), half);
        // The pause reads incoming lines so they keep their own arrival times; a stop during it
        // ends the connection without the second half.
        if (sent && !waitReading(monotonicMicros() + pauseMs * 1000)) {
            m_endReason = "shutdown";
            return false;
        }
        sent = sent && sendAll(m_fd, wire.data() + half, wire.size() - half);
    } else {
        sent = sendAll(m_fd, wire);
    }
    // Any failed send ends the connection as client-gone; m_bytesSent counts only replies sent
    // whole.
    if (!sent) {
        m_endReason = "client-gone";
        return false;
    }
    m_bytesSent += static_cast<int64_t>(wire.size());
    return true;
}

// Uploads of one client id are pooled across connections; without HI the peer address is the key,
// and the prefixes keep an id from matching an address.
std::string CommandConnection::uploadGroup() const
{
    return m_clientId.empty() ? "address:" + m_peerAddress : "id:" + m_clientId;
}

// The registration is logged only when release() hands one back.
void CommandConnection::releaseLossRegistration()
{
    if (m_lossHandle == 0) {
        return;
    }
    if (auto registration = m_context.loss.release(m_lossHandle)) {
        m_context.log.write(lossRecord(*registration, m_id));
    }
    m_lossHandle = 0;
}

// The commands field is built by hand for addRaw as counts per command name, unknown lines under
// "?"; e.g. {"HI":1,"PING":5}.
void CommandConnection::writeRecord()
{
    std::string commands = "{";
    for (const auto& [name, count] : m_commands) {
        commands += (commands.size() > 1 ? "," : "") + jsonQuoted(name) + ":" + std::to_string(count);
    }
    commands += "}";
    const int64_t endWall = wallMicros();
    m_context.log.write(JsonLine()
                            .add("event", "connection")
                            .add("connection", m_id)
                            .add("kind", "tcp")
                            .add("peer", m_peerAddress)
                            .add("peerPort", m_peerPort)
                            .add("clientId", m_clientId)
                            .add("mode", lineModeName(m_cipher.mode()))
                            .add("rotationKey", m_cipher.rotationKey())
                            .addRaw("commands", commands)
                            .add("bytesSent", m_bytesSent)
                            .add("bytesReceived", m_bytesReceived)
                            .add("downloadBytes", m_downloadBytes)
                            .add("uploadBytes", m_uploadBytes)
                            .add("startUs", m_startWall)
                            .add("endUs", endWall)
                            .add("durationMs", (monotonicMicros() - m_startMono) / 1000)
                            .add("end", m_endReason)
                            .text());
    // Besides the JSON record, a one-line summary goes to the server's notes.
    m_context.note("connection " + std::to_string(m_id) + " from " + m_peerAddress + " ended (" + m_endReason +
                   "), sent " + std::to_string(m_bytesSent) + " received " + std::to_string(m_bytesReceived));
}

} // namespace Avemo::TestServer
