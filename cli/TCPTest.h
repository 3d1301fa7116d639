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
#include <functional>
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

    // Ends the process after a stage error; tests replace it.
    std::function<void(int)> exitProcess;

private:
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
