#pragma once
// Runs the engine's test against the chosen server over the TCP line
// protocol: the suite's events go to the output writer and into the result
// record, each stage starts the next from its completion, and the main
// thread waits until the last stage has completed.
#include "cli/Options.h"
#include "cli/TestResult.h"
#include "cli/output/EventListener.h"
#include "suite/ProgressListener.h"
#include "suite/Threading.h"
#include "suite/config/EngineConfiguration.h"

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

namespace Avemo::Kestrun {

namespace TCPTest {

class ProgressListener : public Avemo::IProgressListener {
public:
    ProgressListener(boost::shared_ptr<IEventListener> writer, TestResult* result,
                     boost::shared_ptr<Avemo::ISemaphore> testEnd);

    void onProgress(const boost::shared_ptr<Avemo::Suite>& suite, const Avemo::Reading& reading) override;
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>& suite, const Avemo::Reading& reading) override;
    void onError(const boost::shared_ptr<Avemo::Suite>& suite, const Avemo::Error& error) override;
    void onConnectionInfo(const boost::shared_ptr<Avemo::Suite>& suite, const std::string& remoteIp,
                          const Avemo::NetworkInfo& info) override;
    void onCpuMetrics(const Avemo::CpuUsageSample& sample) override;

    // The statistics the result record keeps once the last stage is done.
    void setSuiteStats(boost::shared_ptr<Avemo::EngineStats::SuiteStats> stats) { m_suiteStats = std::move(stats); }

    // The stage about to start must end within its allowance from now
    // (monotonic microseconds); no stage (the last one has ended) disarms.
    // False once the run is being ended as overdue.
    bool armStage(const Avemo::Config::Stage* stage, int64_t nowMicros);
    // Past the running stage's allowance: reports it as timed out, as a stage
    // error (the writer's error, then status 2). True when it did, once.
    bool endIfOverdue(int64_t nowMicros);
    // Moves the running stage's end later: time in which the process did not
    // run (stopped and continued) is no stage's time.
    void postponeEnd(int64_t micros);

    // Ends the process after a stage error; tests replace it.
    std::function<void(int)> exitProcess;

private:
    static constexpr int64_t Disarmed = std::numeric_limits<int64_t>::max();

    // Whoever ends the run first (a stage error or the main thread's bound)
    // does so alone.
    bool claimEnd();

    std::mutex m_endMutex;
    int64_t m_deadline = Disarmed;
    uint32_t m_stageType = 0;
    int64_t m_allowance = 0; // the armed stage's time, microseconds
    bool m_ending = false;

    boost::shared_ptr<IEventListener> m_writer;
    TestResult* m_result;
    boost::shared_ptr<Avemo::ISemaphore> m_testEnd;
    boost::shared_ptr<Avemo::EngineStats::SuiteStats> m_suiteStats;
};

// Stores a stage's final reading in the result record by its stage type.
void storeFinalReading(TestResult& result, const Avemo::Reading& reading);

} // namespace TCPTest

// Returns 0 once the last stage has completed. A stage error ends the
// process (status 2) from the engine thread that met it.
int runTCPTests(const boost::shared_ptr<IEventListener>& writer, EngineConfiguration& engine, TestResult* result,
                const std::string& runId, const Options& options);

} // namespace Avemo::Kestrun
