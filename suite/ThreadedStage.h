#pragma once
// Runs one configured stage of a suite: one worker thread per connection,
// each running a stage object, plus (for transfer-like stages) a monitor
// thread that refreshes the throughput calculator once per report interval,
// reports progress, adds connections while the stage ramps up, stops early
// on a stable speed and ends the stage at full progress.
//
// Threads: workers, companion stage objects and the monitor all enter through
// the listener callbacks or tick(), serialised by one recursive lock. Lock
// order: this stage, then its throughput calculators, then the suite. A stage
// ends exactly once, on the thread that saw its end (monitor, last worker or
// the worker whose failure could not be absorbed): one finish or one failure
// report; every later event of its workers is ignored. The listener's owner
// starts the next stage from inside the completion callback, on that thread,
// with this lock still held.
//
// Ownership: the suite only watches the running stage, and stage objects
// only watch their listener; so a started stage holds itself until it ends
// or is closed, and its monitor thread holds it until the loop returns.
// Nothing joins the threads.
#include "suite/ConnectionResolver.h"
#include "suite/Error.h"
#include "suite/ProgressListener.h"
#include "suite/Reading.h"
#include "suite/RunningStage.h"
#include "suite/ServerUploadFigure.h"
#include "suite/config/ScalingSettings.h"
#include "suite/Suite.h"
#include "suite/Threading.h"
#include "suite/ThroughputCalculator.h"
#include "suite/config/ConnectionScope.h"
#include "suite/config/Stage.h"
#include "suite/stages/BaseStage.h"
#include "suite/stages/Stage.h"
#include "suite/stats/StageStats.h"
#include "suite/stats/SuiteStats.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <utility>
#include <vector>

namespace Avemo {

class ThreadedStage : public IProgressListener,
                      public BaseStage,
                      public RunningStage,
                      public boost::enable_shared_from_this<ThreadedStage> {
public:
    static constexpr int UnconfiguredStageCode = 16;
    static constexpr int64_t ScalingStepMicros = 500000;

    ThreadedStage(const boost::shared_ptr<Suite>& suite, const Config::Stage& config,
                  boost::shared_ptr<ConnectionResolver> initialStrategy,
                  boost::shared_ptr<ConnectionResolver> scaledStrategy,
                  boost::shared_ptr<EngineStats::SuiteStats> suiteStats);
    ~ThreadedStage() override;

    // How a suite makes its stages run as threaded stages.
    static Suite::StageMaker maker(boost::shared_ptr<EngineStats::SuiteStats> suiteStats);

    // The stage objects report here.
    void onProgress(const boost::shared_ptr<Suite>& suite, const Reading& reading) override;
    void onStageComplete(const boost::shared_ptr<Suite>& suite, const Reading& reading) override;
    void onError(const boost::shared_ptr<Suite>& suite, const Error& error) override;
    void onInvalidTimestamp(const boost::shared_ptr<Suite>& suite,
                            const boost::shared_ptr<InvalidTimestampNotice>& notice) override;
    void onConnectionInfo(const boost::shared_ptr<Suite>& suite, const std::string& remoteIp,
                          const NetworkInfo& info) override;
    void onServerVersion(const boost::shared_ptr<Suite>& suite, int major, int minor, int patch,
                         const std::string& build) override;

    // The monitor loop.
    void run() override;
    void close() override { closeAll(); }
    void stop() override { stopAll(); }
    boost::shared_ptr<IProgressListener> listener() override;

    // Starts the workers, the companions and the monitor; once.
    void start() override;
    void closeAll() override;
    boost::shared_ptr<ThroughputCalculator> calculator() const override { return m_throughputCalculator; }
    virtual void stopAll();

    void tick();
    Reading buildReading();
    // The reading that ends the stage: the server's figure is judged as the
    // stage's own, over the whole stage.
    Reading buildFinalReading();
    bool allWorkersDone();
    const Error& error() const { return m_error; }
    const boost::shared_ptr<ThroughputCalculator>& serverCalculator() const { return m_serverCalculator; }

protected:
    // One stage object over `calculator`; `listener` is whom it reports to:
    // this stage for the counted connections, a filter for the companions.
    // Empty when the type has no stage object.
    virtual boost::shared_ptr<BaseStage> createStage(const Config::Stage& config,
                                                     const boost::shared_ptr<ThroughputCalculator>& calculator,
                                                     ConnectionScope scope,
                                                     const boost::shared_ptr<IProgressListener>& listener);
    // One more counted connection; false when none could be made.
    virtual bool startWorker(ConnectionScope scope);
    virtual void startServerUploadStats();
    virtual void startCpuMetrics();
    virtual void startLoadedLatency();
    virtual void scaleConnections(const Reading& reading);

    void finish(const Reading& reading);
    void fail(const Error& error);

    const boost::shared_ptr<ConnectionResolver>& strategyFor(ConnectionScope scope) const;
    const boost::shared_ptr<EngineStats::StageStats>& stageStats() const { return m_stageStats; }
    const boost::shared_ptr<EngineStats::SuiteStats>& suiteStats() const { return m_suiteStats; }
    // The listener that the companions report to, by whom they serve.
    boost::shared_ptr<IProgressListener> companionListener() const { return m_companionListener; }
    boost::shared_ptr<IProgressListener> suiteCompanionListener() const { return m_suiteCompanionListener; }

private:
    bool startCompanion(const Config::Stage& config, const boost::shared_ptr<ThroughputCalculator>& calculator,
                        const boost::shared_ptr<IProgressListener>& listener);
    bool isTransfer() const;
    void setConnectionCount();
    // Whether a tick at `now` shows its reading to the listener: every tick
    // at the default rate, at the progress rate when that is slower.
    bool progressDue(int64_t now);
    // Whether the server's reading may be the upload's figure (or stand
    // beside the client's). A count above
    // what the client sent is no measurement at all: the server's is then
    // given up for the rest of the stage.
    bool serverFigureStands(const Reading& server, const Reading& client);
    // What the kernel moved on every transfer connection since the last
    // tick, into the calculator; false when no connection counts yet.
    bool meterConnections(const boost::shared_ptr<IProgressListener>& target);
    // Bytes the upload connections handed to their kernels, or -1 when no
    // connection keeps that count.
    int64_t uploadSentBytes() const;
    // Whether the client's count is the kernel's count of bytes acknowledged
    // on every connection, rather than partly what its calls wrote.
    bool uploadCountedAsAcknowledged() const;
    // An upload whose figure says nothing moved at its end while a
    // connection still waits for the reply to a request it sent whole: how
    // long the longest of them has waited, in microseconds; -1 when none.
    int64_t uploadNeverAnswered(const Reading& reading) const;

    boost::shared_ptr<ConnectionResolver> m_initialStrategy;
    boost::shared_ptr<ConnectionResolver> m_scaledStrategy;
    boost::shared_ptr<ILock> m_lock;
    std::vector<boost::shared_ptr<BaseStage>> m_workers;
    uint32_t m_activeConnections = 0; // wider than any count the settings allow
    uint8_t m_connectionCount = 0;    // as last given to the calculators: the failure limit
    bool m_started = false;
    bool m_ended = false;
    bool m_stableStopEnabled;
    Error m_error;
    boost::shared_ptr<IThread> m_monitorThread;
    ScalingSettings m_scaling;
    std::pair<int64_t, int64_t> m_startTimes{0, 0};
    int64_t m_lastScalingStep = 0;
    int64_t m_nextProgressReport = 0; // engine time; 0: the first tick reports
    // The transfer connections, whose kernel counts the monitor reads at
    // each tick (or, without a monitor, each reads its own).
    std::vector<boost::shared_ptr<Stage>> m_metered;
    bool m_meterByMonitor = false;
    int64_t m_lastMeterTime = 0;
    // Reused by every tick: no allocation on the report clock.
    std::vector<ThroughputCalculator::ConnectionBytes> m_moved;
    std::vector<size_t> m_movedBy; // index in m_metered of each m_moved entry
    boost::shared_ptr<ThroughputCalculator> m_serverCalculator;
    // The latest judgement of the server's upload figure; the one at the
    // stage's end is warned of when it refuses the figure.
    ServerUploadVerdict m_serverVerdict = ServerUploadVerdict::NotStarted;
    bool m_judgingStageEnd = false; // under m_lock: buildFinalReading is at work
    boost::shared_ptr<EngineStats::SuiteStats> m_suiteStats;
    boost::shared_ptr<EngineStats::StageStats> m_stageStats;
    boost::shared_ptr<IProgressListener> m_companionListener;
    boost::shared_ptr<IProgressListener> m_suiteCompanionListener;
    boost::shared_ptr<ThreadedStage> m_self; // from start until the stage ends or is closed
};

} // namespace Avemo
