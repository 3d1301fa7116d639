/*
 * Implements the transfer-stage test helpers. The listener keeps every report under one mutex and
 * wakes waiters only on completions and errors. The calculator subclass tallies what it is fed
 * before passing it on to the base. The harness builds a real Suite aimed at a loopback server
 * using the POSIX thread factory and system clock. The stage thread and the socket drain each end
 * after a bounded wait. Accessors return copies, so a test can read them while stage threads are
 * still reporting.
 */
#include "suite/stages/TransferHarness.h"

#include "suite/AESEncryptor.h"
#include "suite/SocketFactory.h"
#include "suite/StableStop.h"
#include "suite/SuiteClock.h"
#include "suite/config/ConnectionScope.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace TransferTest {

void RecordingListener::onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading&)
{
    // Progress is only counted, never stored, and nothing is notified, since waitForEnd waits only
    // for a completion or an error.
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_progress;
}

void RecordingListener::onStageComplete(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_completions.push_back(reading);
    m_changed.notify_all();
}

void RecordingListener::onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_errors.push_back(error);
    m_changed.notify_all();
}

bool RecordingListener::waitForEnd(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // With the predicate, a completion or error recorded before the call makes this return true at
    // once, and spurious wakeups are ignored; false means the timeout passed with neither.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return !m_completions.empty() || !m_errors.empty(); });
}

std::vector<Avemo::Reading> RecordingListener::completions()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_completions;
}

std::vector<Avemo::Error> RecordingListener::errors()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_errors;
}

int RecordingListener::progressCount()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_progress;
}

CountingCalculator::AddResult CountingCalculator::addBytes(int64_t n, int64_t since)
{
    // The atomic lets given() be read without the mutex; every n is added, the first call
    // included, before the base class sees it.
    m_given += n;
    return ThroughputCalculator::addBytes(n, since);
}

void CountingCalculator::setTotal(int64_t totalBytes, int64_t elapsedMicros)
{
    {
        // The inner scope releases the lock before the base setTotal runs, so the base call never
        // runs under this mutex.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_totals.emplace_back(totalBytes, elapsedMicros);
    }
    ThroughputCalculator::setTotal(totalBytes, elapsedMicros);
}

std::vector<std::pair<int64_t, int64_t>> CountingCalculator::totals()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_totals;
}

Harness::Harness(int port, Avemo::Config::Suite config, const std::string& host)
    : m_listener(boost::make_shared<RecordingListener>())
{
    // config is a by-value copy, so the caller's configuration is unchanged; whatever test server
    // it named is replaced by host and port.
    config.setTestServer(Avemo::ServerEntry(1, "", host, uint16_t(port)));
    auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    auto clock = boost::make_shared<Avemo::SuiteClock>(2, boost::make_shared<Avemo::Posix::SystemClock>());
    m_suite = Avemo::Suite::create(config, boost::make_shared<Avemo::SocketFactory>(), clock, threads, nullptr);
    m_suite->setProgressListener(m_listener);
}

Avemo::Config::Stage Harness::stage(int32_t type, uint16_t seconds, uint8_t connections)
{
    Avemo::Config::Stage stage(type, 3, seconds, 0, 0, connections, 0, 0, false, 100,
                               Avemo::Config::Stage::UnsetBufferSize, Avemo::Config::Stage::UnsetBufferSize,
                               Avemo::Config::defaultConnectionStrategies());
    // After the positional constructor, these fields are forced: 32,000,000-byte packets, no
    // minimum duration, server upload and kmod off.
    stage.packetSizeBytes = 32000000;
    stage.minTestDurationSeconds = 0;
    stage.isServerUploadEnabled = false;
    stage.enableKmod = false;
    return stage;
}

boost::shared_ptr<CountingCalculator> Harness::calculator(const Avemo::Config::Stage& stage, uint32_t measuredBy)
{
    auto stableStop = boost::make_shared<Avemo::StableStop>(false, 0, 0, 0, 0);
    // The byte limit, durations, thread count and type come from the stage, so the calculator
    // matches the stage it measures.
    return boost::make_shared<CountingCalculator>(*m_suite->threadFactory(), m_suite->clock(), stableStop,
                                                  int64_t(stage.maxBytesPerConnection), stage.testDurationSeconds,
                                                  stage.minTestDurationSeconds, stage.threadCount,
                                                  uint32_t(stage.type), false, 100, measuredBy);
}

boost::shared_ptr<Avemo::ConnectionResolver> Harness::resolver(const Avemo::Config::Stage& stage)
{
    // Only the resolver half of the returned pair is kept, built for the initial connection scope.
    return m_suite->createConnectionStrategy(stage, Avemo::ConnectionScope::initial).first;
}

void Harness::useAes() { m_suite->enableCommandEncryption(boost::make_shared<Avemo::AESEncryptor>()); }

StageThread::StageThread(boost::shared_ptr<Avemo::BaseStage> stage)
    : m_stage(std::move(stage)), m_thread([this] {
          m_stage->run();
          m_done = true;
      })
{
}

StageThread::~StageThread()
{
    // When run() has not returned yet, the stage is closed first; the join below then waits for
    // run() to finish in either case.
    if (!m_done)
        m_stage->close();
    m_thread.join();
}

bool StageThread::join(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // std::thread has no timed join, so m_done is polled every 5 ms; the thread stays joinable and
    // the destructor joins it.
    while (!m_done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return m_done;
}

int64_t drain(int descriptor, int quietMs, int limitMs)
{
    std::vector<char> sink(65536);
    int64_t total = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        // Each poll waits up to quietMs; a poll timeout or error ends the drain, and so does recv
        // returning 0 (peer closed) or an error.
        pollfd entry{descriptor, POLLIN, 0};
        if (::poll(&entry, 1, quietMs) <= 0)
            break;
        // MSG_DONTWAIT keeps recv from blocking even when poll woke for something other than data.
        const ssize_t n = ::recv(descriptor, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        total += n;
    }
    // limitMs is checked only between reads, so with the defaults a drain can end up to 300 ms
    // past its 5000 ms bound.
    return total;
}

} // namespace TransferTest
