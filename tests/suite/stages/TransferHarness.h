#pragma once
// Test support for the transfer stages: a suite aimed at a real
// kestrun-testserver on loopback, stage configurations with short
// durations, a listener that records what the stages report, and a stage run
// on a thread of its own with a bounded wait.
#include "suite/ConnectionResolver.h"
#include "suite/ProgressListener.h"
#include "suite/Suite.h"
#include "suite/ThroughputCalculator.h"
#include "suite/config/Stage.h"
#include "suite/stages/BaseStage.h"

#include <boost/shared_ptr.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TransferTest {

// Records every report; waits for the end of a stage.
class RecordingListener : public Avemo::IProgressListener {
public:
    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading) override;
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading) override;
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error) override;

    // True when a completion or an error came within the time.
    bool waitForEnd(int timeoutMs);
    std::vector<Avemo::Reading> completions();
    std::vector<Avemo::Error> errors();
    int progressCount();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Avemo::Reading> m_completions;
    std::vector<Avemo::Error> m_errors;
    int m_progress = 0;
};

// A calculator that also keeps the sum of every count it was given,
// including the first call, which only starts the measurement.
class CountingCalculator : public Avemo::ThroughputCalculator {
public:
    using ThroughputCalculator::ThroughputCalculator;
    AddResult addBytes(int64_t n, int64_t since) override;
    void setTotal(int64_t totalBytes, int64_t elapsedMicros) override;

    int64_t given() const { return m_given.load(); }
    // Every (bytes, elapsed) the server's statistics delivered, in order.
    std::vector<std::pair<int64_t, int64_t>> totals();

private:
    std::atomic<int64_t> m_given{0};
    std::mutex m_mutex;
    std::vector<std::pair<int64_t, int64_t>> m_totals;
};

class Harness {
public:
    // A suite whose test server is host:port; the rest of its
    // configuration (stages, global settings) comes from base.
    explicit Harness(int port, Avemo::Config::Suite base = Avemo::Config::Suite(),
                     const std::string& host = "127.0.0.1");

    // A stage configuration of the type with short, test-friendly values.
    static Avemo::Config::Stage stage(int32_t type, uint16_t seconds, uint8_t connections = 1);
    boost::shared_ptr<CountingCalculator> calculator(const Avemo::Config::Stage& stage, uint32_t measuredBy = 1);
    boost::shared_ptr<Avemo::ConnectionResolver> resolver(const Avemo::Config::Stage& stage);

    // Switches the suite's lines to AES.
    void useAes();

    const boost::shared_ptr<Avemo::Suite>& suite() const { return m_suite; }
    const boost::shared_ptr<RecordingListener>& listener() const { return m_listener; }

private:
    boost::shared_ptr<Avemo::Suite> m_suite;
    boost::shared_ptr<RecordingListener> m_listener;
};

// Runs a stage object's run() on a thread. The destructor closes the stage
// when it is still running after the bound, and joins.
class StageThread {
public:
    explicit StageThread(boost::shared_ptr<Avemo::BaseStage> stage);
    ~StageThread();
    // True when run() returned within the time.
    bool join(int timeoutMs);

private:
    boost::shared_ptr<Avemo::BaseStage> m_stage;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Reads and counts whatever the peer still sends on the descriptor until
// nothing arrives for quietMs (bounded by limitMs in all).
int64_t drain(int descriptor, int quietMs = 300, int limitMs = 5000);

} // namespace TransferTest
