#pragma once
// The primer: the download exchange with small fixed reads and a pause
// before every progress step, so that it moves little data while it wakes
// the path to the server.
#include "suite/stages/StageDownloadTCP.h"

namespace Avemo {

class StagePrimerTCP : public StageDownloadTCP {
public:
    static constexpr uint32_t ReadSize = 500;
    static constexpr uint32_t PauseMicros = 100000;

    StagePrimerTCP(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                   boost::shared_ptr<ThroughputCalculator> calculator,
                   boost::shared_ptr<EngineStats::ConnectionStats> connectionStats,
                   boost::shared_ptr<ConnectionResolver> resolver, boost::weak_ptr<IProgressListener> listener);

    void onProgress(bool force) override;
};

} // namespace Avemo
