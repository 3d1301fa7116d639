#include "cli/ProcessStopDetector.h"

#include "suite/ScopedLock.h"
#include "suite/StartThread.h"
#include "suite/posix/ProcessContinues.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

namespace Avemo::Kestrun {

// Shared by the detector and its thread.
struct ProcessStopDetector::State {
    std::atomic<bool> ending{false};
    std::atomic<int64_t> lastTick{0};
    boost::shared_ptr<ISemaphore> wake; // posted to end the thread at once
    boost::shared_ptr<ILock> lock;      // guards the stops below
    // The latest stops, oldest overwritten first: a stage asks about the
    // last few seconds only.
    std::array<Stop, 16> stops{};
    size_t count = 0;
};

namespace {

// How long a gap's end waits for the continue to be noted: the kernel runs
// the handler on a thread of its choosing, which may not have run yet.
constexpr int64_t ContinueNoteMicros = 200000;

// A gap between ticks from `last` to `now` is a stop when it is StallMicros
// or more and the process was continued after `last`: a machine too busy to
// run the ticker for a while is no stop. Where the continues cannot be
// watched, every such gap counts.
bool isStop(int64_t last, int64_t now)
{
    if (now - last < ProcessStopDetector::StallMicros)
        return false;
    if (!Posix::ProcessContinues::watch())
        return true;
    for (int64_t waited = 0;; waited += 5000) {
        if (Posix::ProcessContinues::latestMicros() > last)
            return true;
        if (waited >= ContinueNoteMicros)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class Ticker : public Runnable {
public:
    explicit Ticker(boost::shared_ptr<ProcessStopDetector::State> state) : m_state(std::move(state)) {}

    void run() override
    {
        ProcessStopDetector::State& state = *m_state;
        while (!state.ending.load()) {
            state.wake->timedWait(ProcessStopDetector::TickMicros);
            const int64_t now = ProcessStopDetector::now();
            const int64_t last = state.lastTick.load();
            if (isStop(last, now)) {
                ScopedLock guard(state.lock);
                state.stops[state.count % state.stops.size()] = {last, now};
                ++state.count;
            }
            state.lastTick.store(now);
        }
    }

private:
    boost::shared_ptr<ProcessStopDetector::State> m_state;
};

} // namespace

int64_t ProcessStopDetector::now()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ProcessStopDetector::ProcessStopDetector(IThreadFactory& threads) : m_state(boost::make_shared<State>())
{
    Posix::ProcessContinues::watch();
    m_state->lastTick.store(now());
    m_state->wake = threads.createSemaphore(0);
    m_state->lock = threads.createLock();
    if (m_state->wake && m_state->lock)
        m_thread = startThread(threads, boost::make_shared<Ticker>(m_state));
}

ProcessStopDetector::~ProcessStopDetector()
{
    if (!m_thread)
        return;
    m_state->ending.store(true);
    m_state->wake->post();
    m_thread->join();
}

std::optional<ProcessStopDetector::Stop> ProcessStopDetector::stopBetween(int64_t from, int64_t to) const
{
    if (!m_thread)
        return std::nullopt;
    // A stop the ticker has not woken from yet: the caller ran first after it.
    const int64_t last = m_state->lastTick.load();
    const int64_t current = now();
    if (last < to && isStop(last, current))
        return Stop{last, current};
    ScopedLock guard(m_state->lock);
    const size_t kept = std::min(m_state->count, m_state->stops.size());
    for (size_t i = 1; i <= kept; ++i) {
        const Stop& stop = m_state->stops[(m_state->count - i) % m_state->stops.size()];
        if (stop.from < to && stop.to > from)
            return stop;
    }
    return std::nullopt;
}

} // namespace Avemo::Kestrun
