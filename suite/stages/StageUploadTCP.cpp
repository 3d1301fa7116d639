#include "suite/stages/StageUploadTCP.h"

#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/AdaptiveSize.h"
#include "suite/stages/TransferCommands.h"
#include "suite/stats/ConnectionStats.h"

#include <algorithm>
#include <vector>

namespace Avemo {

StageUploadTCP::StageUploadTCP(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                               boost::shared_ptr<ThroughputCalculator> calculator,
                               boost::shared_ptr<EngineStats::ConnectionStats> connectionStats,
                               boost::shared_ptr<ConnectionResolver> resolver,
                               boost::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(calculator), std::move(resolver), Timestamp(), false,
            std::move(listener), std::move(connectionStats))
{
}

bool StageUploadTCP::isRunning() { return !isClosed() && !isStopped(); }

void StageUploadTCP::finish()
{
    // The server learns from the close that the upload is over.
    if (const boost::shared_ptr<ISocket> connection = socket())
        connection->close();
    finishTransfer();
}

void StageUploadTCP::run()
{
    if (connect().isError() || hello().isError())
        return;

    AdaptiveSize chunk = AdaptiveSize::forUpload(m_config.blockSize);
    const uint32_t sendBuffer = chunk.ceiling();
    const std::string line = TransferCommands::uploadLine(m_config, m_reportInterval);
    const int64_t packetSize = int32_t(m_config.packetSizeBytes);
    // The command line is upload data too: it is in the first report.
    m_intervalBytes = int64_t(line.size());
    const int64_t start = now();
    m_now = start;
    m_lastReportTime = start;
    if (accelerate(line, packetSize, sendBuffer))
        return;
    const boost::shared_ptr<ISocket> connection = socket();
    std::vector<uint8_t> reply(sendBuffer, 0);

    // The kernel's count of what the peer acknowledged is the measure;
    // without it (a socket the kernel keeps no count for), what was written.
    // Either way what moves in the first 300 ms after the connection's
    // first command fills the socket buffers, which is not throughput.
    bool metered = false;
    bool counting = false;
    bool earlierCommand = false;
    for (;;) {
        if (!isRunning() || m_throughputCalculator->isFinished()) {
            finish();
            return;
        }
        const int64_t commandTime = now();
        if (!earlierCommand) {
            // Started before the line, so that the line is known as no
            // payload. A connection that joins a running measurement counts
            // at once (the runner sees to that on its clock).
            metered = m_meter.start(connection, false, commandTime + WarmUpMicros + 1, commandTime);
        }
        const Outcome<int> sent = sendRequest(line);
        if (!sent.ok) {
            onError(Error(4, "Cannot write: ", sent.error));
            return;
        }
        int64_t remaining = packetSize - sent.value;
        while (remaining > 0 && isRunning() && !m_throughputCalculator->isFinished()) {
            const int64_t n = std::min<int64_t>(remaining, chunk.value());
            const int64_t before = m_now;
            const bool more = n < remaining;
            const uint8_t* slice = m_suite->payloadSlice(sendBuffer);
            if (!slice) {
                reportError(4, "Failed to get random data.");
                return;
            }
            // Counted before the write, so that no byte reaches the server
            // uncounted; what the write did not take is taken off after it.
            addSentBytes(n);
            const Outcome<int> written = connection->write(slice, size_t(n), false, more);
            addSentBytes(std::clamp<int64_t>(written.value, 0, n) - n);
            if (!written.ok) {
                onError(Error(4, "Cannot write: ", written.error));
                return;
            }
            remaining -= written.value;
            if (!metered) {
                if (!counting && !earlierCommand) {
                    const int64_t t = now();
                    if (t - commandTime <= WarmUpMicros) {
                        m_lastReportTime = t;
                        m_now = t;
                        continue;
                    }
                    counting = true;
                }
                m_intervalBytes += written.value;
            }
            onProgress(false);
            if (m_now - start > AdaptationDelayMicros)
                chunk.adapt(m_now - before, m_reportInterval);
        }
        onProgress(true);
        // A request cut short gets no reply: the server still waits for
        // the rest of its payload.
        if (remaining <= 0 && isRunning()) {
            std::fill(reply.begin(), reply.end(), 0);
            m_awaitingSince.store(now(), std::memory_order_release);
            m_awaitingReply.store(true, std::memory_order_release);
            const Outcome<int> got = connection->readLine(reply.data(), reply.size() - 1);
            if (!got.ok) {
                onError(Error(4, "Cannot read: ", got.error));
                return;
            }
            // Nothing read (the stage closed the connection, or the peer
            // did) is no reply.
            if (got.value > 0)
                m_awaitingReply.store(false, std::memory_order_release);
            if (isErrorReply(reply.data(), got.value, false)) {
                reportError(4, "Protocol error");
                return;
            }
        }
        earlierCommand = true;
    }
}

} // namespace Avemo
