#include "suite/stages/StageMetadata.h"

#include "suite/CommandEncryptor.h"
#include "suite/LineSplitter.h"
#include "suite/Logger.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/TransferCommands.h"
#include "suite/stages/UploadStatsSample.h"
#include "suite/stats/ConnectionStats.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <set>
#include <string>
#include <vector>

namespace Avemo {

namespace {

constexpr size_t kAcknowledgementSize = 1000;
constexpr size_t kReadSize = 4096;
constexpr int64_t SilentIntervals = 8;
constexpr int64_t MinimumSilenceMicros = 500000;
// A wait for bytes is cut into slices, so that the end of the stage is
// seen soon even while the server says nothing.
constexpr int64_t WaitSliceMicros = 50000;

// A read that returned no bytes: a receive time-out, or the peer's end of
// the stream when the socket still polls readable.
bool isEndOfStream(ISocket& socket)
{
    pollfd entry{socket.descriptor(), POLLIN, 0};
    return entry.fd >= 0 && ::poll(&entry, 1, 0) > 0;
}

// Waits at most timeoutMicros (and at most one slice) for bytes or the end
// of the stream; true when a read would not wait.
bool waitReadable(ISocket& socket, int64_t timeoutMicros)
{
    pollfd entry{socket.descriptor(), POLLIN, 0};
    if (entry.fd < 0)
        return true; // closed: the read reports it
    const int64_t wait = std::clamp<int64_t>(timeoutMicros, 0, WaitSliceMicros);
    const int ready = ::poll(&entry, 1, int((wait + 999) / 1000));
    return ready > 0 || (ready < 0 && errno != EINTR);
}

} // namespace

StageMetadata::StageMetadata(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                             boost::shared_ptr<ThroughputCalculator> calculator,
                             boost::shared_ptr<ConnectionResolver> resolver, boost::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(calculator), std::move(resolver), Timestamp(), false,
            std::move(listener))
{
}

bool StageMetadata::requestUploadStats(int resumeIndex)
{
    if (isClosed() || isStopped())
        return false;
    // The command key is fixed by a connection's first line: a new
    // connection needs an encryptor of its own.
    if (const boost::shared_ptr<ISocket> previous = socket())
        previous->close();
    m_commandEncryptor = m_suite->createCommandEncryptor();
    if (connect().isError())
        return false;
    if (isClosed()) {
        // Closed while connecting: nobody else will close this socket.
        if (const boost::shared_ptr<ISocket> opened = socket())
            opened->close();
        return false;
    }
    if (hello().isError())
        return false;
    const std::set<std::string> capabilities = readCapabilities();
    if (capabilities.count("UPLOAD_STATS") == 0)
        return false;
    if (!sendRequest(TransferCommands::uploadStatsLine(m_config, m_reportInterval, resumeIndex)).ok)
        return false;
    std::vector<uint8_t> reply(kAcknowledgementSize, 0);
    const Outcome<int> got = readReply(reply);
    if (!got.ok)
        return false;
    return !isErrorReply(reply.data(), got.value, false);
}

int64_t StageMetadata::silenceLimitMicros(int64_t reportIntervalMicros)
{
    return std::max<int64_t>(SilentIntervals * reportIntervalMicros, MinimumSilenceMicros);
}

void StageMetadata::run()
{
    if (!requestUploadStats(0))
        return;

    const int64_t silenceLimit = silenceLimitMicros(m_reportInterval);
    std::vector<uint8_t> buffer(kReadSize, 0);
    LineSplitter lines('\n');
    unsigned int lastIndex = 0;
    UploadStatsSample last;
    // The server's measurement stands only while it keeps measuring: the
    // time of the last sample that moved it on (or of the request), and
    // whether the connection was renewed since then.
    int64_t heardAt = now();
    bool renewedSinceHeard = false;
    while (!m_throughputCalculator->isFinished() && !isClosed() && !isStopped()) {
        const boost::shared_ptr<ISocket> connection = socket();
        bool lost = now() - heardAt > silenceLimit;
        if (!lost) {
            // The first report may have come with the acknowledgement.
            if (!connection->hasKeptBytes() && !waitReadable(*connection, heardAt + silenceLimit - now()))
                continue;
            const Outcome<int> got = connection->readBuffered(buffer.data(), buffer.size(), true, false);
            const bool ended = !got.ok || (got.value == 0 && isEndOfStream(*connection));
            lost = ended || !lines.feed(buffer.data(), size_t(got.ok ? got.value : 0));
        }
        if (lost) {
            if (isClosed() || isStopped())
                break;
            if (renewedSinceHeard || !requestUploadStats(int(lastIndex))) {
                // The server's figure would stay frozen at its last value
                // while the upload goes on: the stage falls back to the
                // client's own measurement.
                AVEMO_LOG(LogWarning, "Server upload statistics lost; the upload is measured by the client");
                m_throughputCalculator->abandon();
                break;
            }
            renewedSinceHeard = true;
            heardAt = now();
            lines = LineSplitter('\n');
            continue;
        }
        while (!lines.empty()) {
            const std::string raw = lines.popLine();
            const boost::optional<UploadStatsSample> sample =
                UploadStatsSample::parse(commandEncryptor()->decryptCommand(raw, true));
            if (!sample)
                continue;
            lastIndex = sample->index;
            if (sample->bytes == 0 && sample->elapsedMicros == 0) {
                // The server started its measurement again.
                last = *sample;
                m_throughputCalculator->setTotal(0, 0);
                continue;
            }
            // A count that does not move on (time standing still, or time
            // or bytes going back) measures nothing of this upload.
            if (sample->elapsedMicros <= last.elapsedMicros || sample->bytes < last.bytes)
                continue;
            last = *sample;
            heardAt = now();
            renewedSinceHeard = false;
            m_throughputCalculator->setTotal(sample->bytes, sample->elapsedMicros);
        }
    }
    if (m_connectionStats)
        m_connectionStats->setClosedAt(now());
}

} // namespace Avemo
