#pragma once
// One worker of the legacy HTTP test: what its stage needs to run, and the
// byte count and elapsed time it publishes for the sampler. The published
// figures are written and read under the test's lock only.
#include "cli/ProcessStopDetector.h"
#include "suite/BindSetting.h"
#include "suite/ResolvedAddresses.h"
#include "suite/ScopedLock.h"
#include "suite/Threading.h"
#include "suite/http/HttpClient.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Avemo::Http {
class LegacyHttpTestStage;
}

namespace Avemo::Kestrun {

// The first failure that ends the run, met by one worker among others. The
// flow ends the run with it once every worker has stopped, so that the
// process never exits under another worker's request; the other workers see
// it raised and stop early.
struct LegacyFailure {
    std::atomic<bool> raised{false};
    // Written once, by the thread that raised it; read after it was joined.
    std::string code;
    std::string message;
    std::string context;

    // False when a failure was raised before: the first one stands.
    bool raise(const std::string& failureCode, const std::string& failureMessage, const std::string& failureContext)
    {
        if (raised.exchange(true))
            return false;
        code = failureCode;
        message = failureMessage;
        context = failureContext;
        return true;
    }
};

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
    // Why the stage ended without data, in the words of its error line:
    // written by the worker's thread, read by the flow once it was joined.
    std::string problem;
    // A failure that ends the run only when the direction measured nothing
    // at all (an upload that timed out with nothing confirmed, while other
    // workers may have measured): same threads as `problem`.
    LegacyFailure failureWithoutData;
    // The POSTs of the upload that the server accepted (answered with its
    // count), and the failure of one whose whole body the server's kernel
    // took in while no answer came before the stage's end. A server that
    // answers late is slow, and what its kernel took in counts; only when
    // no POST of the whole direction was accepted did the server answer
    // nothing, and the run ends with that failure. Same threads as
    // `problem`.
    int64_t postsAccepted = 0;
    LegacyFailure unanswered;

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
    // Shared by the workers of a test; without one, a failure that ends the
    // run ends the process at once (the latency flow, alone on its thread).
    boost::shared_ptr<LegacyFailure> failure;
    // Tells when the process was stopped; none: never seen.
    const ProcessStopDetector* stops = nullptr;

    // Published under the lock: cumulative bytes of this stage run and the
    // milliseconds since it started; the speed for the end-of-stage log.
    int64_t byteCount = 0;
    int64_t elapsedMillis = 0;
    int64_t speed = 0;

    // While an upload stage runs: the kernel's count of what its peer
    // acknowledged, which the sampler publishes on its own clock (steady
    // microseconds) from the stage's start until its end. Set and cleared
    // by the stage, read by the sampler, under the lock.
    struct LiveCount {
        boost::shared_ptr<Http::IAcknowledgedBytes> acknowledged;
        int64_t startMicros = 0;
        int64_t endMicros = 0;
    };
    LiveCount liveCount;

    // What the latency stage measured, in microseconds.
    int64_t latencyMicros = 0;
    int64_t lastLatencyMicros = 0;
    int64_t jitterMicros = 0;

    // Another worker met a failure that ends the run: stop.
    bool stopped() const { return failure && failure->raised.load(std::memory_order_relaxed); }

    // The latest stop of the process within [from, to] (steady-clock
    // microseconds).
    std::optional<ProcessStopDetector::Stop> processStopBetween(int64_t from, int64_t to) const
    {
        return stops ? stops->stopBetween(from, to) : std::nullopt;
    }

    // The sampler's reading of the live count, if any, published as now's.
    void publishLiveCount()
    {
        ScopedLock guard(lock);
        if (!liveCount.acknowledged)
            return;
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        if (now >= liveCount.endMicros)
            return; // the stage's own end publishes the last figures
        const int64_t bytes = liveCount.acknowledged->total();
        if (bytes >= 0)
            publish(bytes, (now - liveCount.startMicros) / 1000);
    }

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
