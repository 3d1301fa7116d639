#include "cli/LegacyHttpTest.h"

#include "cli/FatalError.h"
#include "cli/LegacySampleStore.h"
#include "cli/TCPTest.h"
#include "cli/http/LegacyHttpStages.h"
#include "suite/Logger.h"
#include "suite/ScopedLock.h"
#include "suite/StartThread.h"
#include "suite/Url.h"
#include "suite/config/Stage.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace Avemo::Kestrun {

namespace {

using Avemo::Config::StageType;

// The layout of the store reserved at start-up: each worker's samples, then
// how many each has, then the first worker error the sampler saw.
struct LegacySampleBuffer {
    LegacySample samples[MaxLegacyWorkers][MaxLegacySamples];
    int32_t counts[MaxLegacyWorkers];
    int32_t errorWord;
};
static_assert(sizeof(LegacySampleBuffer) == LegacySampleStoreBytes);

constexpr int64_t SamplerPauseMicros = LegacySampleStepMillis * 1000;
// Workers end within the test duration plus their own network time-outs.
constexpr int64_t WorkerWaitMarginSeconds = 60;

LegacySampleBuffer& sampleBuffer()
{
    if (!reserveLegacySampleStore())
        std::exit(2);
    return *static_cast<LegacySampleBuffer*>(legacySampleStore());
}

class WorkerRunnable : public Runnable {
public:
    explicit WorkerRunnable(boost::shared_ptr<LegacyWorkerContext> worker) : m_worker(std::move(worker)) {}
    void run() override { legacyWorker(*m_worker); }

private:
    boost::shared_ptr<LegacyWorkerContext> m_worker;
};

// The context outlives the sampler: the flow joins it before going on.
class SamplerRunnable : public Runnable {
public:
    explicit SamplerRunnable(LegacyTestContext& context) : m_context(context) {}
    void run() override { legacySampler(m_context); }

private:
    LegacyTestContext& m_context;
};

// Ends the run as a failed stage of the TCP test does: the writer reports
// the failure, with its cause, in the run's format (an error record on
// standard output in the JSON formats, an error line in the others). The
// error's code is the type of the stage that failed, as the engine's are;
// NoStage for a failure before any.
constexpr int NoStage = -1;

[[noreturn]] void endLegacyRun(const boost::shared_ptr<IEventListener>& writer, int stageType, const std::string& text,
                               int status)
{
    if (writer)
        writer->onError(text, Error(stageType, text));
    else
        AVEMO_LOG(LogError, "%s", text.c_str());
    std::exit(status);
}

[[noreturn]] void endWithFailure(const boost::shared_ptr<IEventListener>& writer, int stageType,
                                 const LegacyFailure& failure)
{
    endLegacyRun(writer, stageType,
                 CLI::fatalErrorText(failure.code.c_str(), failure.message.c_str(), failure.context.c_str()), 2);
}

// A direction that ended without data, or with a worker's error: the first
// worker's own words for why, else the given cause.
[[noreturn]] void endWithoutData(const LegacyTestContext& context, std::string cause)
{
    for (const auto& worker : context.workers)
        if (!worker->problem.empty()) {
            cause = worker->problem;
            break;
        }
    endLegacyRun(context.writer, static_cast<int>(context.stageType), "Error during the test: " + cause, 1);
}

[[noreturn]] void threadFailure(const LegacyTestContext& context)
{
    endLegacyRun(context.writer, static_cast<int>(context.stageType), "Could not start a thread of the HTTP test", 3);
}

// A download or upload reading of the running direction.
Reading transferReading(const LegacyTestContext& context, int64_t bytes, int64_t millis)
{
    Reading reading;
    reading.stageType = context.stageType;
    reading.bytes = bytes;
    reading.elapsed = millis * 1000;
    reading.bandwidth = millis > 0 ? bytes * 1000 / millis : 0;
    reading.averageSpeed = reading.bandwidth;
    reading.connectionCount = static_cast<uint32_t>(context.threadCount);
    reading.measuredBy = Reading::MeasuredByClient;
    reading.startMonotonic = context.startMonotonic;
    reading.startWallClock = context.startWallClock;
    // Below 1.0 until the direction is over: only the final reading is final.
    const double duration = static_cast<double>(context.durationSeconds) * 1000.0;
    reading.progress = duration > 0 ? std::min(0.99, static_cast<double>(millis) / duration) : 0.0;
    return reading;
}

int64_t steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Records each worker whose count moved since its last sample. The last
// pass also records the time at which each worker's stage ended, moved or
// not: the direction's figures count the time that passed, not only the
// time up to the last byte. A full store keeps that final sample in its
// last place.
void samplePass(LegacyTestContext& context, LegacySampleBuffer& buffer, bool last)
{
    int64_t totalBytes = 0;
    int64_t latestMillis = 0;
    for (int i = 0; i < context.threadCount; ++i) {
        LegacyWorkerContext& worker = *context.workers[static_cast<size_t>(i)];
        int64_t bytes;
        int64_t millis;
        bool stored = false;
        {
            ScopedLock guard(context.lock);
            // An upload's count is the kernel's, read now.
            worker.publishLiveCount();
            bytes = worker.byteCount;
            millis = worker.elapsedMillis;
            int32_t& count = buffer.counts[i];
            const LegacySample* previous = count > 0 ? &buffer.samples[i][count - 1] : nullptr;
            const bool moved = !previous || previous->bytes() != bytes ||
                               (last && static_cast<int64_t>(previous->millis) != millis);
            if (moved && count < MaxLegacySamples) {
                buffer.samples[i][count].set(bytes, millis);
                ++count;
                stored = true;
            } else if (moved && last) {
                buffer.samples[i][count - 1].set(bytes, millis);
                stored = true;
            }
            if (buffer.errorWord == 0)
                buffer.errorWord = worker.errorCode.load();
        }
        if (stored)
            AVEMO_LOG(LogInfo, "[%d] collected bytes:%lld after:%lld", i, static_cast<long long>(bytes),
                      static_cast<long long>(millis));
        totalBytes += bytes;
        latestMillis = std::max(latestMillis, millis);
    }
    // The progress shown is the direction's wall-clock time, also while
    // every worker waits for a server that sends nothing.
    const int64_t wallMillis = (steadyMicros() - context.startSteadyMicros) / 1000;
    if (context.writer)
        context.writer->onProgress(transferReading(context, totalBytes, std::max(latestMillis, wallMillis)));
}

ServerEntry selectedServer(const EngineConfiguration& engine)
{
    const auto& closest = engine.serverSelectionResult().closestServers;
    return closest.empty() ? ServerEntry() : closest.front();
}

// The selected server's addresses. A host that does not resolve to any ends
// the run (2), with the flow's own message.
enum class Flow { Latency, Threads };

boost::shared_ptr<ResolvedAddresses> resolveServer(EngineConfiguration& engine, const ServerEntry& server, Flow flow,
                                                  const boost::shared_ptr<IEventListener>& writer)
{
    const std::string host = Url::parse(server.url, 80).host;
    boost::shared_ptr<ResolvedAddresses> addresses;
    if (!host.empty() && engine.socketFactory()) {
        const boost::shared_ptr<INameResolver> resolver = engine.socketFactory()->createNameResolver();
        resolver->setIpv6Disabled(server.ipv6Disabled);
        addresses = resolver->resolve(host);
    }
    if (addresses && addresses->current())
        return addresses;
    const std::string failure = flow == Flow::Latency ? "HTTP Latency resolve fail: " : "DNS resolve fail: ";
    endLegacyRun(writer, NoStage, failure + host, 2);
}

// An upload in which the server took in a whole POST and accepted none in
// the whole direction, over every connection: its failure, else none. One
// accepted POST anywhere shows a server that answers, if late, and every
// connection's bytes then count.
const LegacyFailure* serverAnsweredNothing(const LegacyTestContext& context)
{
    const LegacyFailure* silence = nullptr;
    for (const auto& worker : context.workers) {
        if (worker->postsAccepted > 0)
            return nullptr;
        if (!silence && worker->unanswered.raised.load())
            silence = &worker->unanswered;
    }
    return silence;
}

void closeSockets(LegacyTestContext& context)
{
    for (const auto& worker : context.workers) {
        const int fd = worker->socket.exchange(-1);
        if (fd >= 0)
            ::close(fd);
    }
}

} // namespace

int legacyThreadCount(const EngineSettings& settings)
{
    const int count = std::clamp(static_cast<int>(settings.threadCount), 1, MaxLegacyWorkers);
    if (count != settings.threadCountAsWritten)
        AVEMO_LOG(LogWarning, "threadCount %lld is out of range for the HTTP test; using %d",
                  static_cast<long long>(settings.threadCountAsWritten), count);
    return count;
}

void legacyWorker(LegacyWorkerContext& worker)
{
    AVEMO_LOG(LogInfo, "Started thread %d", worker.index);
    const bool connected = !worker.connectFirst || Http::legacyConnect(worker);
    if (connected && worker.stage)
        worker.stage->run(worker);
    worker.finished->post();
}

void legacySampler(LegacyTestContext& context)
{
    LegacySampleBuffer& buffer = sampleBuffer();
    {
        ScopedLock guard(context.lock);
        std::memset(static_cast<void*>(&buffer), 0, sizeof buffer);
    }
    for (;;) {
        // The flag is cleared only once every worker has ended: a pass that
        // begins after it is clear sees every final count, and is the last.
        const bool last = !context.running.load();
        samplePass(context, buffer, last);
        if (last)
            break;
        context.samplerWake->timedWait(SamplerPauseMicros);
    }
}

void joinLegacyWorkers(LegacyTestContext& context, IThread& sampler)
{
    sampler.join();
    // Every worker has stopped: a failure that ends the run ends it now.
    if (context.failure && context.failure->raised.load())
        endWithFailure(context.writer, static_cast<int>(context.stageType), *context.failure);
    int32_t errorWord;
    {
        ScopedLock guard(context.lock);
        errorWord = sampleBuffer().errorWord;
    }
    if (errorWord != 0)
        endWithoutData(context, "a worker met error " + std::to_string(errorWord));
    AVEMO_LOG(LogInfo, "%d threads completed successfully", context.threadCount);
}

LegacyDirectionFigures runLegacyDirection(LegacyTestContext& context, bool superSpeed)
{
    context.threads.clear();
    context.samplerWake = context.threadFactory->createSemaphore(0);
    context.startSteadyMicros = steadyMicros();
    for (int i = 0; i < context.threadCount; ++i) {
        boost::shared_ptr<IThread> thread = startThread(
            *context.threadFactory, boost::make_shared<WorkerRunnable>(context.workers[static_cast<size_t>(i)]));
        if (!thread)
            threadFailure(context);
        context.threads.push_back(thread);
    }
    {
        ScopedLock guard(context.lock);
        context.running.store(true);
    }
    const boost::shared_ptr<IThread> sampler =
        startThread(*context.threadFactory, boost::make_shared<SamplerRunnable>(context));
    if (!sampler)
        threadFailure(context);

    const int64_t waitMicros = (2 * context.durationSeconds + WorkerWaitMarginSeconds) * 1000000;
    for (int i = 0; i < context.threadCount; ++i) {
        if (context.finished->timedWait(waitMicros) != 0)
            endLegacyRun(context.writer, static_cast<int>(context.stageType),
                         "sem_wait failed HTTPThreadsFlow: the workers did not end within " +
                             std::to_string(waitMicros / 1000000) + " s",
                         3);
    }
    for (const auto& thread : context.threads)
        thread->join();
    {
        ScopedLock guard(context.lock);
        context.running.store(false);
    }
    context.samplerWake->post();
    joinLegacyWorkers(context, *sampler);

    const LegacySampleBuffer& buffer = sampleBuffer();
    std::vector<LegacySamples> samples;
    for (int i = 0; i < context.threadCount; ++i) {
        // A stage that ended with nothing takes back what the sampler
        // showed of it.
        const LegacyWorkerContext& worker = *context.workers[static_cast<size_t>(i)];
        bool nothing;
        {
            ScopedLock guard(context.lock);
            nothing = worker.byteCount == 0;
        }
        samples.emplace_back(buffer.samples[i], nothing ? size_t{0} : static_cast<size_t>(buffer.counts[i]));
    }
    return legacyTestSpeed(samples, superSpeed, context.durationSeconds);
}

int CreateHTTPLatencyTestFlow(EngineConfiguration& engine, const boost::shared_ptr<Http::IFactory>& factory,
                              TestResult* result, const boost::shared_ptr<IEventListener>& writer)
{
    const ServerEntry server = selectedServer(engine);
    const boost::shared_ptr<ResolvedAddresses> addresses = resolveServer(engine, server, Flow::Latency, writer);
    LegacyWorkerContext worker;
    // Its failure is reported here, where the writer is known.
    worker.failure = boost::make_shared<LegacyFailure>();
    worker.latencyCount = engine.suite().engineSettings().latencyPingCount;
    worker.url = server.url;
    worker.addresses = addresses;
    worker.lock = engine.threadFactory()->createLock();
    const ProcessStopDetector stops;
    worker.stops = &stops;

    const std::pair<int64_t, int64_t> start = engine.clock()->nowPair();
    Http::runHttpLatencyStage(worker, factory);
    if (worker.failure->raised.load())
        endWithFailure(writer, StageType::Latency, *worker.failure);
    const Reading reading(worker.latencyMicros, worker.lastLatencyMicros, start.first, start.second,
                          engine.clock()->now() - start.first, worker.jitterMicros, 1.0, 1, Error());
    if (result)
        TCPTest::storeFinalReading(*result, reading);
    if (writer)
        writer->onStageComplete(reading);
    return 0;
}

int CreateHTTPThreadsFlow(EngineConfiguration& engine, const boost::shared_ptr<Http::IFactory>& factory,
                          TestResult* result, const boost::shared_ptr<IEventListener>& writer)
{
    const ServerEntry server = selectedServer(engine);
    const boost::shared_ptr<ResolvedAddresses> addresses = resolveServer(engine, server, Flow::Threads, writer);
    const EngineSettings& settings = engine.suite().engineSettings();

    LegacyTestContext context;
    context.threadFactory = engine.threadFactory();
    context.lock = context.threadFactory->createLock();
    if (!context.lock)
        std::exit(2);
    context.finished = context.threadFactory->createSemaphore(0);
    if (!context.finished)
        CLI::fatalError("SEMAPHORE_ERROR", "Could not create semaphore", "HTTPTest");
    context.failure = boost::make_shared<LegacyFailure>();
    context.threadCount = legacyThreadCount(settings);
    context.durationSeconds = settings.testDurationSeconds;
    context.writer = writer;
    if (result) {
        result->config.downloadStartConnections = context.threadCount;
        result->config.uploadStartConnections = context.threadCount;
    }

    // Outlives the workers: the flow joins them before it returns.
    const ProcessStopDetector stops;
    const auto upload = boost::make_shared<Http::LegacyHttpTestStage>(&Http::runHttpUploadStage, factory);
    const auto download = boost::make_shared<Http::LegacyHttpTestStage>(&Http::runHttpDownloadStage, factory);
    for (int i = 0; i < context.threadCount; ++i) {
        auto worker = boost::make_shared<LegacyWorkerContext>();
        worker->index = i;
        worker->testDurationSeconds = settings.testDurationSeconds;
        worker->latencyCount = settings.latencyPingCount;
        worker->url = server.url;
        worker->binding = engine.suite().bindSetting();
        worker->addresses = addresses;
        worker->lock = context.lock;
        worker->finished = context.finished;
        worker->failure = context.failure;
        worker->stops = &stops;
        context.workers.push_back(worker);
    }

    const int32_t first = settings.isUploadFirst ? StageType::Upload : StageType::Download;
    const int32_t second = settings.isUploadFirst ? StageType::Download : StageType::Upload;
    for (const int32_t type : {first, second}) {
        for (const auto& worker : context.workers) {
            ScopedLock guard(context.lock);
            worker->connectFirst = type == StageType::Download;
            worker->stage = type == StageType::Download ? download : upload;
            worker->byteCount = 0;
            worker->elapsedMillis = 0;
            worker->speed = 0;
            worker->problem.clear();
            worker->failureWithoutData.raised.store(false);
            worker->unanswered.raised.store(false);
            worker->postsAccepted = 0;
        }
        context.stageType = static_cast<uint32_t>(type);
        const std::pair<int64_t, int64_t> start = engine.clock()->nowPair();
        context.startMonotonic = start.first;
        context.startWallClock = start.second;

        const LegacyDirectionFigures figures = runLegacyDirection(context, settings.isSuperSpeedEnabled);
        // A download's connections end with its direction: a half-read
        // answer must not linger beside the upload.
        closeSockets(context);
        if (const LegacyFailure* silence = serverAnsweredNothing(context))
            endWithFailure(writer, type, *silence);
        if (!figures.hasData()) {
            for (const auto& worker : context.workers)
                if (worker->failureWithoutData.raised.load())
                    endWithFailure(writer, type, worker->failureWithoutData);
            endWithoutData(context, "no data received");
        }
        Reading reading = transferReading(context, figures.bytes, figures.lastMillis);
        reading.bandwidth = figures.speed;
        reading.averageSpeed = figures.average;
        if (settings.isSuperSpeedEnabled)
            reading.maxHalfWindowSpeed = figures.rate;
        else
            reading.trimmedMeanSpeed = figures.rate;
        reading.progress = 1.0;
        if (result)
            TCPTest::storeFinalReading(*result, reading);
        if (writer)
            writer->onStageComplete(reading);
    }
    return 0;
}

} // namespace Avemo::Kestrun
