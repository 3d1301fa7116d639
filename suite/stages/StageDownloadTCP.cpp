#include "suite/stages/StageDownloadTCP.h"

#include "suite/CommandEncryptor.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/stages/TransferCommands.h"
#include "suite/stats/ConnectionStats.h"

#include <algorithm>
#include <memory>
#include <string>

namespace Avemo {

StageDownloadTCP::StageDownloadTCP(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                                   boost::shared_ptr<ThroughputCalculator> calculator,
                                   boost::shared_ptr<EngineStats::ConnectionStats> connectionStats,
                                   boost::shared_ptr<ConnectionResolver> resolver,
                                   boost::weak_ptr<IProgressListener> listener)
    : Stage(std::move(suite), config, std::move(calculator), std::move(resolver), Timestamp(), false,
            std::move(listener), std::move(connectionStats)),
      m_readSize(AdaptiveSize::InitialReadSize), m_fixedReadSize(false)
{
}

void StageDownloadTCP::finish() { finishTransfer(); }

void StageDownloadTCP::run()
{
    if (connect().isError() || hello().isError())
        return;

    AdaptiveSize readSize = AdaptiveSize::forDownload(m_config.blockSize, m_readSize);
    m_readSize = readSize.value();
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[readSize.ceiling()]());
    const int64_t requestSize = TransferCommands::downloadSize(m_config);
    const std::string line = TransferCommands::downloadLine(requestSize);
    if (requestSize <= 0) {
        // Nothing would ever be read: the loop would only send commands.
        reportError(3, "Protocol error");
        return;
    }
    m_lastReportTime = now();
    if (accelerate(line, requestSize, readSize.ceiling()))
        return;
    const boost::shared_ptr<ISocket> connection = socket();

    bool firstPass = true;
    for (;;) {
        if (!isRunning()) {
            finish();
            return;
        }
        const Outcome<int> sent = sendCommand(line);
        if (!sent.ok) {
            onError(Error(3, "Cannot write: ", sent.error));
            return;
        }
        if (firstPass) {
            // The second request goes out before any payload is read.
            firstPass = false;
            continue;
        }
        m_now = now();
        int64_t received = 0;
        // Until the reply's start is known not to be a refusal, reads copy
        // their bytes (no transfer flags) and `held` of them wait at the
        // buffer's start, uncounted: a refusal is never payload, and one
        // that arrives in pieces is still seen whole.
        bool checking = true;
        uint32_t held = 0;
        while (received < requestSize && isRunning()) {
            const int64_t before = m_now;
            // A read ends at the reply's end, so that the next request's
            // first read is its reply's start. Only a reply too short to
            // hold a refusal may be read past while its start is checked.
            // A read that must copy its bytes takes no more than the
            // smallest read: what a refusal needs fits many times over.
            uint32_t size = std::min(readSize.value(), readSize.ceiling() - held);
            if (checking)
                size = std::min(size, AdaptiveSize::SmallestSize);
            if (requestSize - received - held > 0)
                size = uint32_t(std::min<int64_t>(size, requestSize - received - held));
            const Outcome<int> got = connection->read(buffer.get() + held, size, false, !checking);
            if (!got.ok) {
                onError(Error(3, "Cannot read: ", got.error));
                return;
            }
            if (got.value == 0) {
                // The server closed the connection: reading on would spin
                // at full speed and count nothing.
                onError(Error(3, "Cannot read: ", Error(3, "Cannot read from socket (0 bytes read)")));
                return;
            }
            int64_t count = got.value;
            if (checking) {
                switch (m_commandEncryptor->compareLineStart(buffer.get(), held + uint32_t(got.value), "ERROR")) {
                case CommandEncryptor::LineStart::Matches: reportError(3, "Protocol error"); return;
                case CommandEncryptor::LineStart::Undecided: held += uint32_t(got.value); continue;
                case CommandEncryptor::LineStart::Differs: break;
                }
                count += held;
                checking = false;
            }
            m_intervalBytes += count;
            received += count;
            onProgress(false);
            // A shortened read says nothing about the read size.
            if (!m_fixedReadSize && size == readSize.value()) {
                readSize.adapt(m_now - before, m_reportInterval);
                m_readSize = readSize.value();
            }
        }
        onProgress(true);
    }
}

} // namespace Avemo
