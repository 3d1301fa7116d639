#include "cli/ProcessStopDetector.h"

#include "suite/ScopedLock.h"
#include "suite/StartThread.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Avemo::Kestrun {

// Shared by the detector and its thread.
struct ProcessStopDetector::State {
    std::atomic<bool> ending{false};
    std::atomic<int64_t> lastTick{0};
    // The ticking thread's own scheduler figures, -1 when not readable, and
    // its time ready to run (not running) up to the last tick.
    std::atomic<int> schedstat{-1};
    std::atomic<int64_t> lastReadyMicros{0};
    boost::shared_ptr<ISemaphore> wake; // posted to end the thread at once
    boost::shared_ptr<ILock> lock;      // guards the stops below
    // The latest stops, oldest overwritten first: a stage asks about the
    // last few seconds only.
    std::array<Stop, 16> stops{};
    size_t count = 0;
};

namespace {

// Microseconds the thread of that schedstat file spent ready to run but not
// running, 0 when unknown (every gap then counts as a stop).
int64_t readyMicros(int fd)
{
    char text[128];
    const ssize_t n = fd >= 0 ? ::pread(fd, text, sizeof text - 1, 0) : -1;
    if (n <= 0)
        return 0;
    text[n] = '\0';
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2)
        return 0;
    return static_cast<int64_t>(waiting / 1000);
}

// A gap between ticks from `last` to `now` is a stop when, beyond the pause
// between ticks and the time the thread was ready to run meanwhile, it is
// StallMicros or more.
bool isStop(const ProcessStopDetector::State& state, int64_t last, int64_t now)
{
    if (now - last < ProcessStopDetector::StallMicros)
        return false;
    const int64_t ready = readyMicros(state.schedstat.load()) - state.lastReadyMicros.load();
    return now - last - ProcessStopDetector::TickMicros - std::max<int64_t>(ready, 0) >=
           ProcessStopDetector::StallMicros;
}

class Ticker : public Runnable {
public:
    explicit Ticker(boost::shared_ptr<ProcessStopDetector::State> state) : m_state(std::move(state)) {}

    void run() override
    {
        ProcessStopDetector::State& state = *m_state;
        state.schedstat.store(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
        state.lastReadyMicros.store(readyMicros(state.schedstat.load()));
        while (!state.ending.load()) {
            state.wake->timedWait(ProcessStopDetector::TickMicros);
            const int64_t now = ProcessStopDetector::now();
            const int64_t last = state.lastTick.load();
            if (isStop(state, last, now)) {
                ScopedLock guard(state.lock);
                state.stops[state.count % state.stops.size()] = {last, now};
                ++state.count;
            }
            state.lastReadyMicros.store(readyMicros(state.schedstat.load()));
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
    const int fd = m_state->schedstat.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

std::optional<ProcessStopDetector::Stop> ProcessStopDetector::stopBetween(int64_t from, int64_t to) const
{
    if (!m_thread)
        return std::nullopt;
    // A stop the ticker has not woken from yet: the caller ran first after it.
    const int64_t last = m_state->lastTick.load();
    const int64_t current = now();
    if (last < to && isStop(*m_state, last, current))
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
