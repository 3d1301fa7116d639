#include "suite/stages/StageMetadata.h"

#include "suite/CommandEncryptor.h"
#include "suite/LineSplitter.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/TransferCommands.h"
#include "suite/stages/UploadStatsSample.h"
#include "suite/stats/ConnectionStats.h"

#include <poll.h>
#include <set>
#include <string>
#include <vector>

namespace Avemo {

namespace {

constexpr size_t kAcknowledgementSize = 1000;
constexpr size_t kReadSize = 4096;

// A read that returned no bytes: a receive time-out, or the peer's end of
// the stream when the socket still polls readable.
bool isEndOfStream(ISocket& socket)
{
    pollfd entry{socket.descriptor(), POLLIN, 0};
    return entry.fd >= 0 && ::poll(&entry, 1, 0) > 0;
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

void StageMetadata::run()
{
    if (!requestUploadStats(0))
        return;

    std::vector<uint8_t> buffer(kReadSize, 0);
    LineSplitter lines('\n');
    unsigned int lastIndex = 0;
    while (!m_throughputCalculator->isFinished() && !isClosed() && !isStopped()) {
        const boost::shared_ptr<ISocket> connection = socket();
        // The first report may have come with the acknowledgement.
        const Outcome<int> got = connection->readBuffered(buffer.data(), buffer.size(), true, false);
        const bool ended = !got.ok || (got.value == 0 && isEndOfStream(*connection));
        if (ended || !lines.feed(buffer.data(), size_t(got.ok ? got.value : 0))) {
            if (isClosed() || isStopped())
                break;
            if (!requestUploadStats(int(lastIndex))) {
                // The server's figure would stay frozen at its last value
                // while the upload goes on: the stage falls back to the
                // client's own measurement.
                m_throughputCalculator->abandon();
                break;
            }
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
            m_throughputCalculator->setTotal(sample->bytes, sample->elapsedMicros);
        }
    }
    if (m_connectionStats)
        m_connectionStats->setClosedAt(now());
}

} // namespace Avemo
