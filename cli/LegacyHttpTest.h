#pragma once
// The legacy HTTP test, for servers whose list entry carries a URL: a few
// timed GETs of "latency.txt" on the calling thread, then the download and
// the upload (download first unless the engine says upload first), each
// with one worker thread per connection and a sampler that records every
// worker's byte count every 500 ms into the sample store reserved at
// start-up. The readings reach the output writer and the result record as
// in a TCP run.
//
// Exit statuses: 2 for a name that does not resolve and for every fatal HTTP
// or connection error (a worker's once every worker has stopped, so that the
// process never exits under another worker's request); 1 when a direction
// ends with a worker error or without any data; 3 when a thread cannot be
// started or the workers cannot be waited for. The functions return 0
// otherwise.
#include "cli/LegacySpeed.h"
#include "cli/LegacyWorkerContext.h"
#include "cli/TestResult.h"
#include "cli/output/EventListener.h"
#include "suite/Threading.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/http/HttpClient.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <vector>

namespace Avemo::Kestrun {

constexpr int MaxLegacyWorkers = 10;

// One run of CreateHTTPThreadsFlow: its workers and the threads that run
// them, the lock that guards the running flag, the workers' published
// figures and the sample store, and the semaphore the workers post when
// their stage has ended.
struct LegacyTestContext {
    std::vector<boost::shared_ptr<LegacyWorkerContext>> workers; // at most MaxLegacyWorkers
    std::vector<boost::shared_ptr<IThread>> threads;
    boost::shared_ptr<IThreadFactory> threadFactory;
    boost::shared_ptr<ILock> lock;
    boost::shared_ptr<ISemaphore> finished;
    boost::shared_ptr<ISemaphore> samplerWake; // ends the sampler's pause early once the workers are done
    boost::shared_ptr<LegacyFailure> failure;  // shared by the workers
    std::atomic<bool> running{false};          // written under the lock
    int threadCount = 0;

    // The direction being measured: its progress readings go to the writer.
    boost::shared_ptr<IEventListener> writer;
    uint32_t stageType = 0;
    int64_t durationSeconds = 0;
    int64_t startMonotonic = 0;
    int64_t startWallClock = 0;
    int64_t startSteadyMicros = 0; // when the direction's workers were started
};

int CreateHTTPLatencyTestFlow(EngineConfiguration& engine, const boost::shared_ptr<Http::IFactory>& factory,
                              TestResult* result, const boost::shared_ptr<IEventListener>& writer);
int CreateHTTPThreadsFlow(EngineConfiguration& engine, const boost::shared_ptr<Http::IFactory>& factory,
                          TestResult* result, const boost::shared_ptr<IEventListener>& writer);

// threadCount bounded to 1..MaxLegacyWorkers; a warning whenever the count
// differs from what the configuration wrote (cut, or out of the setting's range).
int legacyThreadCount(const EngineSettings& settings);

// The worker thread's work: connect when asked, run the stage, post.
void legacyWorker(LegacyWorkerContext& worker);
// The sampler thread's work: a pass over the workers every 500 ms, and one
// last pass once the running flag is clear.
void legacySampler(LegacyTestContext& context);
// Joins the sampler; ends the run with the failure a worker raised (2), or
// with 1 when a worker reported an error.
void joinLegacyWorkers(LegacyTestContext& context, IThread& sampler);

// Runs one direction with the context's workers and stage already set:
// starts the workers and the sampler, waits for every worker and joins
// them. Returns the direction's figures from the sample store.
LegacyDirectionFigures runLegacyDirection(LegacyTestContext& context, bool superSpeed);

} // namespace Avemo::Kestrun
