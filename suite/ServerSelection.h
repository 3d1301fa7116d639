#pragma once
// Picks the test server when the user names none: measures the latency of a
// bounded number of candidates from the server list, each with a one-stage
// latency suite of its own, at most maxConcurrency at a time; collects the
// results in candidate order; ranks them by latency plus the server's
// adjustment and stores the ranking in the run's engine configuration.
//
// Threads: run() blocks its caller (the main thread) while it waits for
// concurrency permits and results. Each candidate's callbacks arrive on its
// latency stage's worker thread. Every wait is bounded far beyond what the
// latency stage's own time-outs allow, so a candidate that never reports
// fails alone instead of holding the run.
#include "suite/Error.h"
#include "suite/IServerSelectionListener.h"
#include "suite/ProgressListener.h"
#include "suite/Reading.h"
#include "suite/Suite.h"
#include "suite/Threading.h"
#include "suite/config/PingDetails.h"
#include "suite/config/ServerEntry.h"
#include "suite/config/ServerSelectionResult.h"
#include "suite/config/Settings.h"
#include "suite/config/Stage.h"

#include <boost/shared_ptr.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

namespace Avemo {

class EngineConfiguration;

class ServerSelection : public Runnable {
public:
    // The listener of one candidate suite: keeps the candidate's record and
    // hands the first final report (completion or error) to the selection.
    class LatencyProgressListener : public IProgressListener {
    public:
        LatencyProgressListener(IThreadFactory& threads, boost::shared_ptr<ISemaphore> concurrency);

        void onProgress(const boost::shared_ptr<Suite>& suite, const Reading& reading) override;
        void onStageComplete(const boost::shared_ptr<Suite>& suite, const Reading& reading) override;
        void onError(const boost::shared_ptr<Suite>& suite, const Error& error) override;
        void onConnectionInfo(const boost::shared_ptr<Suite>& suite, const std::string& remoteIp,
                              const NetworkInfo& info) override;
        void onServerVersion(const boost::shared_ptr<Suite>& suite, int major, int minor, int patch,
                             const std::string& build) override;

        // Waits at most timeoutMicros for the candidate's result. After a
        // time-out the candidate counts as failed with `timedOut` and its
        // later reports are ignored.
        void waitForResult(long long timeoutMicros, const Error& timedOut);
        // Read after waitForResult.
        bool succeeded() const { return m_success.load() != 0; }
        const Reading& lastReading() const { return m_lastReading; }
        const PingDetails& pingDetails() const { return m_pingDetails; }

    private:
        // Marks the end once; false when the candidate had already ended.
        bool end(int success);

        boost::shared_ptr<ISemaphore> m_done;
        Reading m_lastReading;
        std::atomic<int> m_success{0};
        boost::shared_ptr<ISemaphore> m_concurrency;
        PingDetails m_pingDetails;
        // Guards the record above against a report that arrives after the
        // selection stopped waiting; ends only once.
        boost::shared_ptr<ILock> m_lock;
        bool m_ended = false;
    };

    ServerSelection(EngineConfiguration* configuration, boost::shared_ptr<IServerSelectionListener> listener);
    ~ServerSelection() override;

    void run() override;

    // How each candidate suite runs its latency stage; the run gives the
    // engine's threaded stage, tests a stand-in.
    void setStageMaker(Suite::StageMaker maker) { m_stageMaker = std::move(maker); }

    const ServerSelectionSettings& settings() const { return m_settings; }
    const ServerSelectionResult& result() const { return m_result; }
    const std::vector<ServerEntry>& candidates() const { return m_candidates; }

    // The first serverCount entries without the sponsored flag and the first
    // serverCount with it, in list order; the others, in list order, go to
    // untried when it is given.
    static std::vector<ServerEntry> pickCandidates(const std::vector<ServerEntry>& servers, uint8_t serverCount,
                                                   std::vector<ServerEntry>* untried = nullptr);

    // The latency stage that measures one candidate.
    static Config::Stage candidateStage(const ServerSelectionSettings& settings);

private:
    struct Candidate {
        ServerEntry entry;
        boost::shared_ptr<Suite> suite;
        boost::shared_ptr<LatencyProgressListener> listener;
    };

    void startCandidate(const ServerEntry& entry);

    std::vector<ServerEntry> m_candidates;
    EngineConfiguration* m_configuration;
    boost::shared_ptr<IServerSelectionListener> m_listener;
    ServerSelectionSettings m_settings;
    boost::shared_ptr<ISemaphore> m_concurrency;
    std::deque<Candidate> m_candidateSuites;
    ServerSelectionResult m_result;
    Suite::StageMaker m_stageMaker;
};

} // namespace Avemo
