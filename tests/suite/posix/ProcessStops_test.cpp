// The process-wide record of stops: the test process is stopped and
// continued by a child, as Ctrl-Z and fg do, and the record holds the span
// close to its true bounds; a SIGCONT to the running process (any kill
// -CONT, a supervisor resuming its group) is no stop, however many come; a
// thread kept from its processor is no stop either.
#include "suite/posix/ProcessStops.h"

#include "suite/SuiteClock.h"
#include "suite/posix/SystemClock.h"
#include "suite/support/Continues.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace Avemo::Posix;

// A child sends this process SIGCONT `continues` times, `everyMicros`
// apart, and nothing else; returns once the child has ended.
// A child that sends this process `continues` SIGCONTs everyMicros apart
// once told to go. It is made before the span that the test asks about:
// making a process can hold up this process's threads (a sanitizer's fork
// takes its every lock), which is no stop but is not what is asked either.
class ContinuesFromAChild {
public:
    ContinuesFromAChild(int continues, int64_t everyMicros)
    {
        int ends[2];
        if (::pipe(ends) != 0)
            return;
        const pid_t self = ::getpid();
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ends[1]);
            char go = 0;
            if (::read(ends[0], &go, 1) == 1)
                for (int i = 0; i < continues; ++i) {
                    if (i > 0)
                        ::usleep(static_cast<useconds_t>(everyMicros));
                    ::kill(self, SIGCONT);
                }
            ::_exit(0);
        }
        ::close(ends[0]);
        m_go = ends[1];
        // Past the holdup of its making.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ContinuesFromAChild(const ContinuesFromAChild&) = delete;
    ContinuesFromAChild& operator=(const ContinuesFromAChild&) = delete;
    ~ContinuesFromAChild() { send(); }

    // Lets the child send its continues and waits until it has.
    bool send()
    {
        if (m_child <= 0)
            return false;
        const char go = 1;
        const bool told = ::write(m_go, &go, 1) == 1;
        ::close(m_go);
        int status = 0;
        while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
        }
        m_child = -1;
        return told;
    }

private:
    pid_t m_child = -1;
    int m_go = -1;
};

boost::shared_ptr<Avemo::SuiteClock> engineClock(uint32_t kind = Avemo::SuiteClock::Monotonic)
{
    return boost::make_shared<Avemo::SuiteClock>(kind, boost::make_shared<SystemClock>());
}

// Stops of a few ticks and of a stage's length alike: each is recorded from
// the watcher's last tick before it to its run after it, and the engine's
// clock, in either time base, says that a span around it had a stop, and
// that spans before and after it had none.
TEST(ProcessStops, AStopOfAnyLengthIsRecordedWithItsSpan)
{
    const auto clock = engineClock();
    const Avemo::SuiteClock wall(Avemo::SuiteClock::WallClock, clock->systemClock());
    for (const int64_t micros : {30000, 300000, 1200000}) {
        SCOPED_TRACE(std::to_string(micros) + " us");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t before = clock->now();
        const int64_t wallBefore = wall.now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(clock->stoppedDuring(before, clock->now()));
        const int64_t stopAsked = ProcessStops::nowMicros();
        ASSERT_TRUE(KestrunTest::stopBriefly(micros));
        const int64_t after = clock->now();
        // Asked at once: the watcher may not have run since the continue.
        EXPECT_TRUE(clock->stoppedDuring(before, after));
        EXPECT_TRUE(wall.stoppedDuring(wallBefore, wall.now()));
        const auto stop = ProcessStops::stopDuring(before, after);
        ASSERT_TRUE(stop);
        // Begun no more than a tick (and a busy machine's delay) before the
        // child was made; as long as the child's pause at least.
        EXPECT_GE(stop->from, stopAsked - 100000);
        EXPECT_LE(stop->to, ProcessStops::nowMicros());
        EXPECT_GE(stop->to - stop->from, micros);
        EXPECT_LT(stop->to - stop->from, micros + 2000000);
        EXPECT_FALSE(clock->stoppedDuring(before, stop->from - 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t later = clock->now();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(clock->stoppedDuring(later, clock->now()));
    }
}

// Continues that end no stop change nothing: one, a storm 1 ms apart and
// one every 10 ms.
TEST(ProcessStops, ContinuesWithoutAStopAreNoStop)
{
    const auto clock = engineClock();
    struct Case {
        int continues;
        int64_t everyMicros;
    } cases[] = {{1, 0}, {300, 1000}, {30, 10000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.continues) + " continues " + std::to_string(c.everyMicros) + " us apart");
        ContinuesFromAChild child(c.continues, c.everyMicros);
        const int64_t before = clock->now();
        ASSERT_TRUE(child.send());
        // Also with the signal once more here, just before the question.
        ASSERT_EQ(::raise(SIGCONT), 0);
        EXPECT_FALSE(clock->stoppedDuring(before, clock->now()));
    }
}

std::atomic<int> g_theirs{0};

// In a process of its own: a program that handles SIGCONT itself keeps its
// handler untouched, which runs on every continue; a continue of the
// running process, handled or not, records nothing; and a child made by
// fork watches for its own stops.
TEST(ProcessStops, TheProgramsOwnHandlerIsLeftAlone)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction own {};
            own.sa_handler = [](int) { ++g_theirs; };
            sigemptyset(&own.sa_mask);
            if (::sigaction(SIGCONT, &own, nullptr) != 0)
                std::_Exit(10);
            const int64_t before = ProcessStops::nowMicros();
            if (!ProcessStops::watch() || !ProcessStops::watch())
                std::_Exit(12);
            struct sigaction installed {};
            ::sigaction(SIGCONT, nullptr, &installed);
            if (installed.sa_handler != own.sa_handler)
                std::_Exit(13);
            ::raise(SIGCONT);
            if (g_theirs.load() != 1)
                std::_Exit(15);
            if (ProcessStops::stopDuring(before, ProcessStops::nowMicros()))
                std::_Exit(16);
            KestrunTest::stopBriefly(100000);
            if (!ProcessStops::stopDuring(before, ProcessStops::nowMicros()))
                std::_Exit(17);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// For a process of its own (a death test's): starts the watcher on one
// processor only, which it returns, and leaves the calling thread free to
// run on all of them.
cpu_set_t watcherOnOneProcessor()
{
    cpu_set_t all;
    ::pthread_getaffinity_np(::pthread_self(), sizeof all, &all);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &all))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // The watcher takes the processor of the thread that starts it.
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    if (!ProcessStops::watch())
        std::_Exit(11);
    ::pthread_setaffinity_np(::pthread_self(), sizeof all, &all);
    return one;
}

// Spins on that processor for `micros` at real-time priority, which keeps
// the watcher from running there. Before it spins, `state` becomes
// RealTime, or NotRealTime where that priority is not given.
enum SpinState { Starting = 0, RealTime = 1, NotRealTime = 2 };
void spinAtRealTime(const cpu_set_t& one, int64_t micros, std::atomic<int>& state)
{
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    const sched_param priority{1};
    state = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0 ? RealTime : NotRealTime;
    for (const int64_t end = ProcessStops::nowMicros() + micros; ProcessStops::nowMicros() < end;) {
    }
}

// In a process of its own, whose watcher starts on one processor only: a
// real-time thread spinning there for 0.8 s keeps the watcher from running,
// which is no stop. Exits 3 where real-time priority is not given.
TEST(ProcessStops, AWatcherKeptFromItsProcessorIsNoStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const cpu_set_t one = watcherOnOneProcessor();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t before = ProcessStops::nowMicros();
            std::atomic<int> state{Starting};
            std::thread spinner([&] { spinAtRealTime(one, 800000, state); });
            spinner.join();
            if (state.load() != RealTime)
                std::_Exit(3);
            if (ProcessStops::stopDuring(before, ProcessStops::nowMicros()))
                std::_Exit(12);
            std::_Exit(0);
        },
        [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3); }, "");
}

// In a process of its own, whose watcher runs on one processor only: a
// real-time thread spins there while the watcher's tick comes, so the
// watcher is woken but cannot run when the process is stopped; its wait
// then ends as a tick, not interrupted. The stop is recorded all the same.
// Exits 3 where real-time priority is not given.
TEST(ProcessStops, AStopThatFindsTheWatchersWaitEndingIsRecorded)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const cpu_set_t one = watcherOnOneProcessor();
            // On a machine busy with other tests the scene may not come about
            // (the spinner not on the watcher's processor when the stop
            // comes): three tries, each a stop of its own.
            for (int attempt = 0; attempt < 3; ++attempt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const int64_t before = ProcessStops::nowMicros();
                std::atomic<int> state{Starting};
                std::thread spinner([&] { spinAtRealTime(one, 400000, state); });
                while (state.load() == Starting)
                    std::this_thread::yield();
                // Past the watcher's tick: it is woken and waits for the processor.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (state.load() == RealTime)
                    KestrunTest::stopBriefly(50000);
                spinner.join();
                if (state.load() != RealTime)
                    std::_Exit(3);
                if (ProcessStops::stopDuring(before, ProcessStops::nowMicros()))
                    std::_Exit(0);
            }
            std::_Exit(12);
        },
        [](int status) { return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3); }, "");
}

} // namespace
