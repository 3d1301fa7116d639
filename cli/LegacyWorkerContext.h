#pragma once
// One worker of the legacy HTTP test: what its stage needs to run, and the
// byte count and elapsed time it publishes for the sampler. The published
// figures are written and read under the test's lock only.
#include "suite/BindSetting.h"
#include "suite/ResolvedAddresses.h"
#include "suite/ScopedLock.h"
#include "suite/Threading.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace Avemo::Http {
class LegacyHttpTestStage;
}

namespace Avemo::Kestrun {

struct LegacyWorkerContext {
    static constexpr const char* DownloadFileName = "random4000x4000.jpg";
    static constexpr uint16_t DownloadPort = 80;

    // Set for the download, which opens its connection before its stage.
    bool connectFirst = false;
    int index = 0;
    // The download's connection; -1 when none is open. Closed by the flow
    // once the workers have been joined.
    std::atomic<int> socket{-1};
    // Non-zero: the stage failed without ending the process.
    std::atomic<int> errorCode{0};

    int testDurationSeconds = 0;
    uint32_t latencyCount = 0;
    std::string fileName = DownloadFileName;
    std::string url;                   // the server entry's URL: the upload document
    uint16_t port = DownloadPort;      // of the download's connections, whatever the URL names
    BindSetting binding;               // source of the download's connections
    boost::shared_ptr<ResolvedAddresses> addresses;
    boost::shared_ptr<Http::LegacyHttpTestStage> stage;
    boost::shared_ptr<ILock> lock;         // the test's lock
    boost::shared_ptr<ISemaphore> finished; // posted once each time the stage has run

    // Published under the lock: cumulative bytes of this stage run and the
    // milliseconds since it started; the speed for the end-of-stage log.
    int64_t byteCount = 0;
    int64_t elapsedMillis = 0;
    int64_t speed = 0;

    // What the latency stage measured, in microseconds.
    int64_t latencyMicros = 0;
    int64_t lastLatencyMicros = 0;
    int64_t jitterMicros = 0;

    // Returns the speed it published, bytes per second.
    int64_t publish(int64_t bytes, int64_t millis)
    {
        ScopedLock guard(lock);
        byteCount = bytes;
        elapsedMillis = millis;
        speed = bytes * 1000 / (millis + 1);
        return speed;
    }
};

} // namespace Avemo::Kestrun
