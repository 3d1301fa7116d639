#include "suite/posix/ProcessStops.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Avemo::Posix::ProcessStops {

namespace {

int futex(std::atomic<uint32_t>* word, int operation, uint32_t value, const timespec* timeout)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return static_cast<int>(::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), operation, value, timeout,
                                      nullptr, 0));
}

int64_t voluntarySwitches()
{
    rusage usage{};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? int64_t(usage.ru_nvcsw) : -1;
}

// Made once per process and never destroyed: any thread may ask at any
// time, also while the process ends. The watcher never blocks outside its
// wait (no lock, no allocation): a stop is also told by the watcher having
// left its processor once more than that wait accounts for.
struct Watcher {
    int poll = -1;  // epoll, holding `wake`
    int wake = -1;  // eventfd: written by a question that wants an answer now

    // The ring of stops: written by the watcher alone, read by askers under
    // a sequence count (odd while the watcher writes).
    std::array<std::atomic<int64_t>, MaxStops> froms{};
    std::array<std::atomic<int64_t>, MaxStops> tos{};
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sequence{0};

    // The latest time up to which every stop that began is recorded: the
    // time the watcher's latest wait returned.
    std::atomic<int64_t> settledUntil{0};
    // Questions asked and answered (each answer covers every question asked
    // before it was given); `answers` changes with each answer, for askers
    // that sleep on it.
    std::atomic<uint64_t> asked{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<uint32_t> answers{0};
    std::atomic<int> waiting{0};

    void record(const Stop& stop)
    {
        const uint64_t at = count.load(std::memory_order_relaxed);
        sequence.fetch_add(1, std::memory_order_acq_rel);
        // Released, so that an asker that reads any of them then sees the
        // sequence count moved on.
        froms[at % MaxStops].store(stop.from, std::memory_order_release);
        tos[at % MaxStops].store(stop.to, std::memory_order_release);
        count.store(at + 1, std::memory_order_release);
        sequence.fetch_add(1, std::memory_order_release);
    }

    std::optional<Stop> latestOverlapping(int64_t from, int64_t to)
    {
        for (;;) {
            const uint64_t before = sequence.load(std::memory_order_acquire);
            if (before % 2 != 0) {
                sched_yield();
                continue;
            }
            std::optional<Stop> found;
            const uint64_t recorded = count.load(std::memory_order_acquire);
            const uint64_t kept = recorded < MaxStops ? recorded : MaxStops;
            for (uint64_t i = 1; i <= kept && !found; ++i) {
                const Stop stop{froms[(recorded - i) % MaxStops].load(std::memory_order_acquire),
                                tos[(recorded - i) % MaxStops].load(std::memory_order_acquire)};
                if (stop.from < to && stop.to > from)
                    found = stop;
            }
            if (sequence.load(std::memory_order_acquire) == before)
                return found;
        }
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
        const int64_t until = nowMicros() + SyncBoundMicros;
        bool done = false;
        for (;;) {
            const uint32_t seen = answers.load();
            if (answered.load() >= question) {
                done = true;
                break;
            }
            const int64_t left = until - nowMicros();
            if (left <= 0)
                break;
            const timespec timeout{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
            futex(&answers, FUTEX_WAIT_PRIVATE, seen, &timeout);
        }
        waiting.fetch_sub(1);
        return done;
    }

    void run()
    {
        int64_t tick = nowMicros();
        int64_t afterWait = voluntarySwitches();
        for (;;) {
            // The watcher blocks nowhere but in its wait: a switch since the
            // last wait returned is a stop between waits, whether or not the
            // next wait sleeps (it does not when a question is pending).
            const int64_t beforeWait = voluntarySwitches();
            epoll_event event{};
            const int ready = ::epoll_wait(poll, &event, 1, TickMillis);
            const int error = errno;
            // Taken first: every question counted here is answered by this
            // pass, so a stop that ended before it must be counted below.
            const uint64_t questions = asked.load();
            // Every stop that began before `settled` is in the count read
            // next; a stop in that count ended before `now`.
            const int64_t settled = nowMicros();
            const int64_t switches = voluntarySwitches();
            const int64_t now = nowMicros();
            // Nothing else can interrupt the wait: every signal is blocked
            // in this thread. A stop that came as the wait was ending (its
            // time out, or the eventfd, had woken it) does not interrupt it;
            // the thread then left its processor for the stop besides its
            // one sleep in the wait.
            const bool stoppedBetween = afterWait >= 0 && beforeWait - afterWait >= 1;
            const bool stoppedInWait = beforeWait >= 0 && switches - beforeWait >= 2;
            if ((ready < 0 && error == EINTR) || stoppedBetween || stoppedInWait)
                record({tick, now});
            afterWait = switches;
            if (ready > 0) {
                uint64_t value = 0;
                [[maybe_unused]] const ssize_t got = ::read(wake, &value, sizeof value);
            }
            settledUntil.store(settled);
            answered.store(questions);
            answers.fetch_add(1);
            if (waiting.load() > 0)
                futex(&answers, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
            // A stop not in this pass's count began after `settled`.
            tick = settled;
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
        pthread_attr_setstacksize(&attributes, 256 * 1024);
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

} // namespace Avemo::Posix::ProcessStops
