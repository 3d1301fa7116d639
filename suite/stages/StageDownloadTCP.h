#pragma once
// Download throughput over one TCP connection: asks the test server for a
// fixed number of bytes ("DOWNLOAD N"), reads them as fast as the socket
// gives them, counts them into the stage's throughput calculator, and asks
// again, until the stage stops. Two requests are kept in flight, so the
// server always holds one in reserve while the client reads the other.
//
// The read path does no allocation and no logging: the buffer is allocated
// once per run and, with the trunc transfer flag, the kernel only reports
// how much arrived. Of each reply only the start is looked at, and decoded
// no further than it takes to tell a refusal ("ERROR") from payload.
#include "suite/stages/AdaptiveSize.h"
#include "suite/stages/Stage.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>

namespace Avemo {

namespace EngineStats {
class ConnectionStats;
}

class StageDownloadTCP : public Stage {
public:
    StageDownloadTCP(boost::shared_ptr<Suite> suite, const Config::Stage& config,
                     boost::shared_ptr<ThroughputCalculator> calculator,
                     boost::shared_ptr<EngineStats::ConnectionStats> connectionStats,
                     boost::shared_ptr<ConnectionResolver> resolver, boost::weak_ptr<IProgressListener> listener);

    void run() override;
    int type() override { return 3; }
    void finish() override;

    // The current read size; it adapts while the stage runs.
    uint32_t readSize() const { return m_readSize; }

protected:
    uint32_t m_readSize;
    bool m_fixedReadSize;
};

} // namespace Avemo
