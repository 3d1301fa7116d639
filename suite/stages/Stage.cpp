#include "suite/stages/Stage.h"

#include "suite/Base64.h"
#include "suite/CommandEncryptor.h"
#include "suite/ConnectionResolver.h"
#include "suite/KernelAccelerator.h"
#include "suite/PrintableText.h"
#include "suite/ProgressListener.h"
#include "suite/Suite.h"
#include "suite/SuiteClock.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stats/ConnectionStats.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/format.hpp>
#include <algorithm>
#include <climits>
#include <vector>

namespace Avemo {
namespace {

// Splits at the given separators; runs of separators count as one and no
// token is empty.
std::vector<std::string> tokens(const std::string& text, const char* separators)
{
    std::vector<std::string> parts;
    boost::split(parts, text, boost::is_any_of(separators), boost::token_compress_on);
    parts.erase(std::remove(parts.begin(), parts.end(), std::string()), parts.end());
    return parts;
}

// Decimal digits only, within unsigned int; no sign, no blanks.
bool parseUnsigned(const std::string& text, unsigned int& value)
{
    if (text.empty() || text.size() > 10)
        return false;
    unsigned long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v > UINT_MAX)
        return false;
    value = unsigned(v);
    return true;
}

bool startsWith(const uint8_t* bytes, size_t length, const std::string& prefix)
{
    return length >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes);
}

} // namespace

Stage::Stage(boost::shared_ptr<Suite> suite, const Config::Stage& config,
             boost::shared_ptr<ThroughputCalculator> throughputCalculator,
             boost::shared_ptr<ConnectionResolver> connectionResolver, Timestamp startTime, bool plain,
             boost::weak_ptr<IProgressListener> listenerOverride,
             boost::shared_ptr<EngineStats::ConnectionStats> connectionStats)
    : BaseStage(std::move(suite), config, std::move(throughputCalculator)),
      m_intervalBytes(0),
      m_lastReportTime(0),
      m_now(0),
      m_closed(0),
      m_stopped(0),
      m_serverMajor(0),
      m_serverMinor(0),
      m_serverPatch(0),
      m_serverBuild("unknown"),
      m_reportInterval(m_suite->config().measurementIntervalMicros()),
      m_connectionStats(std::move(connectionStats)),
      m_connectionResolver(std::move(connectionResolver)),
      m_listenerOverride(std::move(listenerOverride)),
      m_startTime(startTime),
      m_plain(plain)
{
    takeCommandEncryptor();
}

Stage::~Stage() = default;

void Stage::takeCommandEncryptor()
{
    m_commandEncryptor = m_suite->createCommandEncryptor();
    if (m_plain && m_commandEncryptor) {
        m_commandEncryptor->setRotationKey(0);
        m_commandEncryptor->setAes(false);
    }
}

boost::shared_ptr<ISocket> Stage::socket() const { return boost::atomic_load(&m_socket); }

void Stage::storeSocket(const boost::shared_ptr<ISocket>& socket) { boost::atomic_store(&m_socket, socket); }

boost::shared_ptr<IProgressListener> Stage::listener()
{
    if (boost::shared_ptr<IProgressListener> preferred = m_listenerOverride.lock())
        return preferred;
    return BaseStage::listener();
}

Error Stage::connect()
{
    const OpenedConnection opened = m_connectionResolver->openTcp(m_extraTransferFlags);
    if (!opened.ok) {
        onError(opened.error);
        return opened.error;
    }
    // The command key is fixed by the first line a connection carries, so an
    // encryptor never serves a second connection: a reconnecting stage
    // starts over with a fresh one, as the server does.
    const boost::shared_ptr<ISocket> previous = socket();
    if (previous)
        takeCommandEncryptor();
    storeSocket(opened.socket);
    // What the previous socket moved is counted; the new one is counted
    // from where its transfer begins.
    m_meter.stop();
    if (previous)
        previous->close();
    if (m_connectionStats) {
        m_connectionStats->setServer(opened.entry);
        m_connectionStats->setOpenedAt(now());
    }
    return Error();
}

Outcome<int> Stage::sendCommand(const std::string& line)
{
    const boost::shared_ptr<ISocket> connection = socket();
    if (!connection)
        return Outcome<int>::failure(Error(20, "Socket not open"));

    const std::vector<uint8_t> encoded = m_commandEncryptor->encryptCommand(line, true);
    addSentBytes(int64_t(encoded.size()));
    const Outcome<int> written = connection->write(encoded.data(), encoded.size(), false, false);
    const int64_t handed = std::clamp<int64_t>(written.value, 0, int64_t(encoded.size()));
    addSentBytes(handed - int64_t(encoded.size()));
    m_meter.addLineBytes(handed);
    if (!written.ok)
        return Outcome<int>{false, written.value, written.error};
    if (written.value >= 0 && size_t(written.value) == encoded.size())
        return Outcome<int>::success(written.value);
    return Outcome<int>::failure(Error(22, "Failed to completely send command"));
}

Outcome<int> Stage::sendRequest(const std::string& line)
{
    if (const boost::shared_ptr<ISocket> connection = socket())
        connection->discardArrived();
    return sendCommand(line);
}

Outcome<int> Stage::readReply(std::vector<uint8_t>& buffer)
{
    const boost::shared_ptr<ISocket> connection = socket();
    if (!connection)
        return Outcome<int>::failure(Error(20, "Socket not open"));
    Outcome<int> read = connection->readLine(buffer.data(), buffer.size());
    if (read.ok)
        read.value = std::clamp(read.value, 0, int(buffer.size()));
    return read;
}

Error Stage::hello()
{
    // Each refusal switches one mode off for good, so there are at most
    // three greetings: AES, rotation, plain.
    for (;;) {
        const std::string& id = m_suite->config().id();
        const Outcome<int> sent = sendRequest(id.empty() ? std::string("HI\n") : "HI " + id + "\n");
        if (!sent.ok) {
            const Error error(type(), sent.value, "Cannot write to socket: ", sent.error);
            onError(error);
            return error;
        }

        std::vector<uint8_t> reply(kGreetingReplySize);
        const Outcome<int> read = readReply(reply);
        if (!read.ok) {
            const Error error(type(), read.value, "Cannot read from socket: ", read.error);
            onError(error);
            return error;
        }
        if (read.value == 0) {
            const Error error(type(), "Cannot read from socket (0 bytes read)", closedByServer(type()));
            onError(error);
            return error;
        }
        reply.resize(size_t(read.value));

        if (startsWith(reply.data(), reply.size(), "ERROR")) {
            if (m_commandEncryptor->isAes()) {
                m_commandEncryptor->setAes(false);
                m_suite->disableCommandAes();
                continue;
            }
            if (m_commandEncryptor->rotationKey() != 0) {
                m_commandEncryptor->setRotationKey(0);
                m_suite->disableCommandRotation();
                continue;
            }
        }

        const std::string decoded = m_commandEncryptor->decryptCommand(reply.data(), reply.size(), true);
        if (parseGreeting(decoded)) {
            // Everything that arrives after the greeting is the download's
            // payload.
            if (m_config.type == Config::StageType::Download) {
                const int64_t t = now();
                m_meter.start(socket(), true, t, t);
            }
            return Error();
        }
        const Error error = protocolError(reply, decoded);
        onError(error);
        return error;
    }
}

bool Stage::parseGreeting(const std::string& decoded)
{
    const std::vector<std::string> words = tokens(decoded, " \n");
    if (words.size() < 4)
        return false;
    std::string version = words[2];
    boost::trim_if(version, boost::is_any_of("()"));
    const std::vector<std::string> parts = tokens(version, ".");
    if (parts.size() < 3)
        return false;
    unsigned int* fields[] = {&m_serverMajor, &m_serverMinor, &m_serverPatch};
    for (size_t i = 0; i < 3; ++i) {
        if (!parseUnsigned(parts[i], *fields[i])) {
            m_serverBuild = decoded;
            return false;
        }
    }
    m_serverBuild = words[3];
    return true;
}

std::string Stage::replyWords(const std::string& decoded)
{
    std::string line = decoded;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return printableText(line);
}

Error Stage::protocolError(const std::vector<uint8_t>& raw, const std::string& decoded)
{
    const std::vector<uint8_t> key = m_commandEncryptor->commandKey();
    const std::string message =
        (boost::format("Protocol error: Did not receive HELLO; input:%s result:%s key:%s") %
         bytesToBase64(raw.data(), raw.size()) %
         bytesToBase64(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size()) %
         bytesToBase64(key.data(), key.size()))
            .str();
    // A refusal says why in the server's own words, which the base64 texts
    // hide from a reader.
    if (startsWith(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size(), "ERROR"))
        return Error(type(), message, Error(type(), "the server refused the greeting: " + replyWords(decoded)));
    return Error(type(), message);
}

std::set<std::string> Stage::readCapabilities()
{
    std::set<std::string> capabilities;
    if (!sendRequest("CAPABILITIES\n").ok)
        return capabilities;
    std::vector<uint8_t> reply(kCapabilitiesReplySize);
    const Outcome<int> read = readReply(reply);
    if (!read.ok)
        return capabilities;
    const std::string decoded = m_commandEncryptor->decryptCommand(reply.data(), size_t(read.value), true);
    for (const std::string& word : tokens(decoded, " \n"))
        capabilities.insert(word);
    return capabilities;
}

bool Stage::isErrorReply(const uint8_t* bytes, int64_t length, bool plain)
{
    return length >= 0 && replyStartsWith(bytes, length, "ERROR", plain);
}

bool Stage::replyStartsWith(const uint8_t* bytes, int64_t length, const std::string& prefix, bool plain)
{
    if (length < 0 || uint64_t(length) < prefix.size())
        return false;
    if (plain)
        return startsWith(bytes, size_t(length), prefix);
    return m_commandEncryptor->compareLineStart(bytes, size_t(length), prefix) == CommandEncryptor::LineStart::Matches;
}

bool Stage::isRunning()
{
    return !isClosed() && !isStopped() && !(m_throughputCalculator && m_throughputCalculator->isFinished());
}

// Read on every transfer: the suite's clock is fixed for its life, so a
// reference does, and it spares every connection's thread two atomic
// operations on the one reference count that they all share.
int64_t Stage::now()
{
    const boost::shared_ptr<SuiteClock>& clock = m_suite->clock();
    return clock ? clock->now() : 0;
}

Stage::Timestamp Stage::timestamp()
{
    const boost::shared_ptr<SuiteClock>& clock = m_suite->clock();
    return clock ? clock->nowPair() : Timestamp(0, 0);
}

void Stage::reportError(int code, const std::string& text) { onError(Error(code, text)); }

void Stage::onError(const Error& error)
{
    if (isClosed())
        return;
    if (m_config.type == Config::StageType::Latency && error.code() != 0) {
        // The latency stage reports its own final failure with code 0, which
        // carries this one as its cause: said here at error level, a failed
        // connection or greeting would be said twice, and a server selection
        // over many dead servers would print one such line per server.
        error.logWarning("");
        return;
    }
    if (const boost::shared_ptr<IProgressListener> target = listener())
        target->onError(m_suite, error);
}

void Stage::onProgress(bool force)
{
    if (isClosed() || !m_throughputCalculator)
        return;
    m_now = now();
    const bool metered = m_meter.isStarted();
    if (metered && m_meterReadByMonitor.load(std::memory_order_relaxed)) {
        // The monitor counts what the kernel moved, on its own clock.
        m_intervalBytes = 0;
        return;
    }
    if (m_now == m_lastReportTime || (!metered && m_intervalBytes == 0))
        return;
    if (!force && m_now - m_lastReportTime < m_reportInterval)
        return;

    int64_t moved = m_intervalBytes;
    if (!metered)
        m_countedByItsOwnCalls.store(true, std::memory_order_relaxed);
    if (metered) {
        const bool measuring = m_throughputCalculator->isStarted();
        const TransferMeter::Taken taken = m_meter.take(m_now, measuring);
        // The measurement starts with the first bytes that move (a
        // connection that never sees one fails by its time-out). Not
        // before the next report interval: one call per report.
        if (!taken.counting || (!measuring && taken.bytes == 0)) {
            m_lastReportTime = m_now;
            return;
        }
        moved = taken.bytes;
    }
    const ThroughputCalculator::AddResult added = m_throughputCalculator->addBytes(moved, m_lastReportTime);
    if (added.ok)
        recordMoved(added.reading.elapsed, moved, force);
    if (const boost::shared_ptr<IProgressListener> target = listener()) {
        if (added.notice)
            target->onInvalidTimestamp(m_suite, added.notice);
        target->onProgress(m_suite, added.reading);
    }
    m_intervalBytes = 0;
    m_lastReportTime = m_now;
    m_now = now();
}

void Stage::recordMoved(int64_t elapsed, int64_t bytes, bool force)
{
    if (m_connectionStats)
        m_connectionStats->addSample(elapsed, bytes, force);
}

void Stage::finish()
{
    if (isClosed() || !m_throughputCalculator)
        return;
    if (const boost::shared_ptr<IProgressListener> target = listener())
        target->onStageComplete(m_suite, m_throughputCalculator->reading());
}

void Stage::finishTransfer()
{
    if (m_connectionStats)
        m_connectionStats->setClosedAt(now());
    if (m_throughputCalculator)
        m_throughputCalculator->refresh();
    Stage::finish();
}

bool Stage::accelerate(const std::string& line, int64_t transferSize, uint32_t bufferSize)
{
    if (!m_suite->kernelAcceleratorAvailable() || !m_config.enableKmod)
        return false;
    const boost::shared_ptr<ISocket> connection = socket();
    if (!connection)
        return false;
    KernelAccelerator accelerator(*this, m_commandEncryptor->encryptCommand(line, true), transferSize,
                                  static_cast<int>(bufferSize), connection->descriptor());
    // The device counts what it moved itself (countBytes), after it moved
    // it: no bound on what the peer may have received by then.
    const bool counted = m_meter.isStarted();
    m_meter.stop();
    const int64_t sent = m_sentBytes.exchange(-1);
    const bool carried = accelerator.run();
    if (!carried)
        m_sentBytes.store(sent, std::memory_order_release);
    if (!carried && counted) {
        const int64_t t = now();
        m_meter.start(connection, m_config.type == Config::StageType::Download, t, t);
    }
    return carried;
}

void Stage::stop() { m_stopped.store(1); }

void Stage::close()
{
    if (m_connectionStats)
        m_connectionStats->setClosedAt(now());
    // Marked closed before the socket goes, so that a worker woken by the
    // close finds the stage closed and reports no error for it.
    m_closed.store(1);
    if (const boost::shared_ptr<ISocket> connection = socket())
        connection->close();
}

} // namespace Avemo
