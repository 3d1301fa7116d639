/*
 * Configures the download stage for small fixed reads and puts a sleep before each of its progress
 * steps.
 */
#include "suite/stages/StagePrimerTCP.h"

#include <unistd.h>

namespace Avemo {

StagePrimerTCP::StagePrimerTCP(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                               boost::shared_ptr<ThroughputCalculator> calculator,
                               boost::shared_ptr<EngineStats::ConnectionStats> connectionStats,
                               boost::shared_ptr<ConnectionResolver> resolver,
                               boost::weak_ptr<IProgressListener> listener)
    : StageDownloadTCP(std::move(suite), config, std::move(calculator), std::move(connectionStats),
                       std::move(resolver), std::move(listener))
{
    // Fixed 500-byte reads; the base stage is told not to adapt them.
    m_readSize = ReadSize;
    m_fixedReadSize = true;
}

void StagePrimerTCP::onProgress(bool force)
{
    ::usleep(PauseMicros);
    StageDownloadTCP::onProgress(force);
}

} // namespace Avemo
