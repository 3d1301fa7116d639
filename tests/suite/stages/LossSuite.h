#pragma once
// Test support for packet loss: a suite with real sockets and threads aimed
// at a kestrun-testserver on loopback, run through its configured stages the
// way the client runs them (the next stage starts from the completion of the
// previous one), with every thread it starts counted so a test can see them
// all end. Every wait is bounded.
#include "suite/ProgressListener.h"
#include "suite/Suite.h"
#include "suite/config/Stage.h"
#include "suite/config/StageKinds.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/shared_ptr.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace LossTest {

// The POSIX threads, with a count of those still running.
class CountingThreadFactory : public Avemo::IThreadFactory {
public:
    boost::shared_ptr<Avemo::ILock> createLock() override { return m_threads.createLock(); }
    boost::shared_ptr<Avemo::IThread> createThread(Avemo::ThreadEntry entry, void* argument) override;
    boost::shared_ptr<Avemo::ISemaphore> createSemaphore(int initialCount) override
    {
        return m_threads.createSemaphore(initialCount);
    }
    int running() const { return m_running->load(); }
    // True when every thread started has returned within the time.
    bool waitUntilAllEnded(int timeoutMs) const;

private:
    Avemo::Posix::ThreadFactory m_threads;
    // Shared with the threads, which may outlive the factory.
    boost::shared_ptr<std::atomic<int>> m_running = boost::make_shared<std::atomic<int>>(0);
};

// Starts the next stage after each completion; records what the suite says.
class ChainListener : public Avemo::IProgressListener {
public:
    void onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading) override;
    void onStageComplete(const boost::shared_ptr<Avemo::Suite>& suite, const Avemo::Reading& reading) override;
    void onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error) override;

    // True when the last stage completed, or an error came, within the time.
    bool waitForEnd(int timeoutMs);
    std::vector<Avemo::Reading> completions();
    std::vector<Avemo::Error> errors();
    std::vector<Avemo::Reading> progress();
    // Called with each completion, on the thread that delivers it, before
    // the next stage starts; set before the suite runs.
    std::function<void(const boost::shared_ptr<Avemo::Suite>&)> atCompletion;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ended = false;
    std::vector<Avemo::Reading> m_completions;
    std::vector<Avemo::Error> m_errors;
    std::vector<Avemo::Reading> m_progress;
};

// Short stages of each kind for a suite against host:port.
struct LossSuite {
    explicit LossSuite(int port, const std::string& host = "127.0.0.1");

    // 2 connections of `seconds` each; the download paced by the server.
    static Avemo::Config::Stage transfer(int32_t type, uint16_t seconds);
    static Avemo::Config::Stage latency();
    // `count` datagrams `pauseMicros` apart over `seconds`.
    static Avemo::Config::PacketLoss packetLoss(uint32_t count, int64_t pauseMicros, uint16_t seconds,
                                                double cutoff = 0.5);

    // Makes the suite from `config` (AES lines when asked), runs it to its
    // end or the bound, and keeps the suite.
    bool run(int timeoutMs, bool aes = false);

    Avemo::Config::Suite config;
    boost::shared_ptr<CountingThreadFactory> threads = boost::make_shared<CountingThreadFactory>();
    boost::shared_ptr<ChainListener> listener = boost::make_shared<ChainListener>();
    boost::shared_ptr<Avemo::Suite> suite;
};

} // namespace LossTest
