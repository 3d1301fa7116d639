#include "suite/posix/ProcessStops.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Avemo::Posix::ProcessStops {

namespace {

// Made once per process and never destroyed: any thread may ask at any
// time, also while the process ends.
struct Watcher {
    int poll = -1;  // epoll, holding `wake`
    int wake = -1;  // eventfd: written by a question that wants an answer now
    pid_t process = 0;

    std::mutex recordLock; // guards the ring; the watcher writes, askers read
    std::array<Stop, MaxStops> stops{};
    uint64_t count = 0;

    // The latest time up to which every stop that began is recorded: the
    // time the watcher's latest wait returned.
    std::atomic<int64_t> settledUntil{0};
    // Questions asked and answered (each answer covers every question asked
    // before it was given).
    std::atomic<uint64_t> asked{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<int> waiting{0};
    std::mutex answerLock;
    std::condition_variable answer;

    void record(const Stop& stop)
    {
        const std::lock_guard<std::mutex> guard(recordLock);
        stops[count % stops.size()] = stop;
        ++count;
    }

    std::optional<Stop> latestOverlapping(int64_t from, int64_t to)
    {
        const std::lock_guard<std::mutex> guard(recordLock);
        const uint64_t kept = count < stops.size() ? count : stops.size();
        for (uint64_t i = 1; i <= kept; ++i) {
            const Stop& stop = stops[(count - i) % stops.size()];
            if (stop.from < to && stop.to > from)
                return stop;
        }
        return std::nullopt;
    }

    // Returns once the watcher has run after this call began, so that a stop
    // that ended before it is recorded; false when that took too long.
    bool sync()
    {
        const uint64_t question = asked.fetch_add(1) + 1;
        const uint64_t one = 1;
        if (::write(wake, &one, sizeof one) != sizeof one && errno != EAGAIN)
            return false;
        waiting.fetch_add(1);
        std::unique_lock<std::mutex> guard(answerLock);
        const bool done = answer.wait_for(guard, std::chrono::microseconds(SyncBoundMicros),
                                          [&] { return answered.load() >= question; });
        guard.unlock();
        waiting.fetch_sub(1);
        return done;
    }

    void run()
    {
        int64_t tick = nowMicros();
        for (;;) {
            epoll_event event{};
            const int ready = ::epoll_wait(poll, &event, 1, TickMillis);
            const int error = errno;
            const int64_t now = nowMicros();
            // Nothing else can interrupt the wait: every signal is blocked
            // in this thread.
            if (ready < 0 && error == EINTR)
                record({tick, now});
            if (ready > 0) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = ::read(wake, &value, sizeof value);
            }
            // Every question asked so far was asked after the wait that ran
            // during any stop it may be about began, so that stop is recorded.
            const uint64_t questions = asked.load();
            settledUntil.store(now);
            answered.store(questions);
            if (waiting.load() > 0) {
                { const std::lock_guard<std::mutex> guard(answerLock); }
                answer.notify_all();
            }
            tick = now;
        }
    }
};

std::mutex& startLock()
{
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

std::atomic<Watcher*> g_watcher{nullptr};

void* runWatcher(void* watcher)
{
    static_cast<Watcher*>(watcher)->run();
    return nullptr;
}

Watcher* start()
{
    auto* watcher = new Watcher;
    watcher->process = ::getpid();
    watcher->poll = ::epoll_create1(EPOLL_CLOEXEC);
    watcher->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    bool ready = watcher->poll >= 0 && watcher->wake >= 0 &&
                 ::epoll_ctl(watcher->poll, EPOLL_CTL_ADD, watcher->wake, &event) == 0;
    if (ready) {
        // The new thread takes the signal mask of the thread that makes it:
        // all blocked, so that no signal the program handles lands there, nor
        // interrupts the wait that tells a stop.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, 64 * 1024);
        pthread_t thread;
        ready = ::pthread_create(&thread, &attributes, runWatcher, watcher) == 0;
        pthread_attr_destroy(&attributes);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (!ready) {
        if (watcher->poll >= 0)
            ::close(watcher->poll);
        if (watcher->wake >= 0)
            ::close(watcher->wake);
        delete watcher;
        return nullptr;
    }
    return watcher;
}

// A child made by fork has no watcher thread: it starts its own.
void afterFork() { g_watcher.store(nullptr); }
void lockForFork() { startLock().lock(); }
void unlockForFork() { startLock().unlock(); }
void unlockInChild()
{
    afterFork();
    startLock().unlock();
}

// The running watcher of this process, started at the first call; null when
// none can be started.
Watcher* watcher()
{
    if (Watcher* running = g_watcher.load(std::memory_order_acquire))
        return running;
    static const bool forkHandled = ::pthread_atfork(lockForFork, unlockForFork, unlockInChild) == 0;
    (void)forkHandled;
    const std::lock_guard<std::mutex> guard(startLock());
    Watcher* running = g_watcher.load();
    if (!running) {
        running = start();
        g_watcher.store(running, std::memory_order_release);
    }
    return running;
}

} // namespace

bool watch() { return watcher() != nullptr; }

int64_t nowMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::optional<Stop> stopDuring(int64_t from, int64_t to)
{
    Watcher* const record = watcher();
    if (!record || to < from)
        return std::nullopt;
    // A stop that overlaps the span began before its end; once the watcher
    // has returned from a wait after that, the stop is in the record.
    if (record->settledUntil.load() < to)
        record->sync();
    return record->latestOverlapping(from, to);
}

int64_t threadSwitches()
{
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0)
        return -1;
    return int64_t(usage.ru_nvcsw) + int64_t(usage.ru_nivcsw);
}

} // namespace Avemo::Posix::ProcessStops
