/*
 * Wraps each POSIX thread so that a shared counter tracks whether its entry has returned, records
 * the suite's progress, completions and errors under one mutex, and chains stages by starting the
 * next one from each completion until the last stage. LossSuite::run builds the suite from the
 * test's config with a monotonic clock, real sockets and the counting factory, attaches the
 * listener, starts the first stage and waits, with a bound, until the listener sees the last
 * completion or an error.
 */
#include "suite/stages/LossSuite.h"

#include "suite/AESEncryptor.h"
#include "suite/SocketFactory.h"
#include "suite/SuiteClock.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>

namespace LossTest {

namespace {

// One per started thread, allocated in createThread and freed by countedEntry once the wrapped
// entry returns; it holds its own reference to the counter, so the count stays valid after the
// factory is gone.
struct Counted {
    Avemo::ThreadEntry entry;
    void* argument;
    boost::shared_ptr<std::atomic<int>> running;
};

void* countedEntry(void* argument)
{
    Counted* counted = static_cast<Counted*>(argument);
    void* result = counted->entry(counted->argument);
    // The decrement comes only after the real entry returns, so a thread counts as running for its
    // whole body; freeing the record afterwards keeps the counter alive for this step.
    --*counted->running;
    delete counted;
    return result;
}

} // namespace

boost::shared_ptr<Avemo::IThread> CountingThreadFactory::createThread(Avemo::ThreadEntry entry, void* argument)
{
    // Counting before the thread exists keeps a fast thread from decrementing first, which could
    // show zero and let waitUntilAllEnded return while work still runs.
    auto* counted = new Counted{entry, argument, m_running};
    ++*m_running;
    boost::shared_ptr<Avemo::IThread> thread = m_threads.createThread(countedEntry, counted);
    // A thread that was never created will never run countedEntry, so the count and the record are
    // undone here.
    if (!thread) {
        --*m_running;
        delete counted;
    }
    return thread;
}

bool CountingThreadFactory::waitUntilAllEnded(int timeoutMs) const
{
    // Polls every 10 ms; the final load decides the result, so a timeout of 0 is a single check.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_running->load() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_running->load() == 0;
}

void ChainListener::onProgress(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Reading& reading)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_progress.push_back(reading);
}

void ChainListener::onStageComplete(const boost::shared_ptr<Avemo::Suite>& suite, const Avemo::Reading& reading)
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_completions.push_back(reading);
    }
    // The hook runs outside the mutex, so it may call this listener's accessors without
    // deadlocking, and before the next stage starts.
    if (atCompletion)
        atCompletion(suite);
    // With two stages, completing index 0 starts index 1; completing index 1 marks the end.
    if (suite->currentStageIndex() + 1 != suite->config().stages().size()) {
        suite->startNextStage();
        return;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

// An error ends the wait and starts no further stage.
void ChainListener::onError(const boost::shared_ptr<Avemo::Suite>&, const Avemo::Error& error)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_errors.push_back(error);
    m_ended = true;
    m_changed.notify_all();
}

bool ChainListener::waitForEnd(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers an end signalled before the wait began and spurious wakeups; the result
    // is m_ended when the wait returns.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_ended; });
}

// Returns a copy, so callers can read while stage threads keep appending.
std::vector<Avemo::Reading> ChainListener::completions()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_completions;
}

std::vector<Avemo::Error> ChainListener::errors()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_errors;
}

std::vector<Avemo::Reading> ChainListener::progress()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_progress;
}

LossSuite::LossSuite(int port, const std::string& host)
{
    config.setTestServer(Avemo::ServerEntry(1, "", host, uint16_t(port)));
    config.setId("LOSS-TEST-CLIENT");
}

Avemo::Config::Stage LossSuite::transfer(int32_t type, uint16_t seconds)
{
    Avemo::Config::Stage stage(type, 3, seconds, 0, 4000000, 2, 0, 0, false, 100,
                               Avemo::Config::Stage::UnsetBufferSize, Avemo::Config::Stage::UnsetBufferSize,
                               Avemo::Config::defaultConnectionStrategies());
    stage.minTestDurationSeconds = 0;
    stage.isServerUploadEnabled = false;
    stage.enableKmod = false;
    return stage;
}

Avemo::Config::Stage LossSuite::latency()
{
    Avemo::Config::Latency stage;
    stage.pingCount = 3;
    return stage;
}

Avemo::Config::PacketLoss LossSuite::packetLoss(uint32_t count, int64_t pauseMicros, uint16_t seconds, double cutoff)
{
    return Avemo::Config::PacketLoss(count, pauseMicros, seconds, cutoff);
}

bool LossSuite::run(int timeoutMs, bool aes)
{
    auto clock = boost::make_shared<Avemo::SuiteClock>(Avemo::SuiteClock::Monotonic,
                                                       boost::make_shared<Avemo::Posix::SystemClock>());
    suite = Avemo::Suite::create(config, boost::make_shared<Avemo::SocketFactory>(), clock, threads, nullptr);
    // Encryption is switched on before the first stage starts.
    if (aes)
        suite->enableCommandEncryption(boost::make_shared<Avemo::AESEncryptor>());
    // The listener is attached before the first stage starts, so none of its events are missed.
    suite->setProgressListener(listener);
    suite->startNextStage();
    // False means the bound passed; the suite stays in the member either way, so a test can still
    // inspect it or reset it.
    return listener->waitForEnd(timeoutMs);
}

} // namespace LossTest
