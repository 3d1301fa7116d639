// The platform's knowledge of continues of the process: a SIGCONT (what a
// shell's "fg" sends after Ctrl-Z) is noted with the monotonic time it came,
// and a handler the program had installed before still runs.
#include "suite/posix/ProcessContinues.h"

#include "suite/SuiteClock.h"
#include "suite/posix/SystemClock.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

namespace {

using namespace Avemo::Posix;

int64_t monotonicMicros()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The engine's clock watches from its making on, and says whether a span of
// its time includes the continue.
TEST(ProcessContinues, AContinueIsNotedWithItsTime)
{
    auto clock = boost::make_shared<Avemo::SuiteClock>(Avemo::SuiteClock::Monotonic,
                                                       boost::make_shared<SystemClock>());
    const int64_t start = clock->now();
    const int64_t before = monotonicMicros();
    ASSERT_EQ(::raise(SIGCONT), 0); // handled on this thread before raise returns
    const int64_t after = monotonicMicros();
    const int64_t noted = ProcessContinues::latestMicros();
    EXPECT_GE(noted, before);
    EXPECT_LE(noted, after);
    EXPECT_TRUE(clock->continuedSince(start));
    EXPECT_FALSE(clock->continuedSince(after + 1));
    // A wall-clock suite clock asks in its own time.
    Avemo::SuiteClock wall(Avemo::SuiteClock::WallClock, clock->systemClock());
    EXPECT_TRUE(wall.continuedSince(wall.now() - 60000000));
    EXPECT_FALSE(wall.continuedSince(wall.now() + 60000000));
}

std::atomic<int> g_theirs{0};

// In a process of its own (the handler is installed once per process): a
// program that handles SIGCONT itself keeps its handler, which runs after
// the note is taken; system calls the signal interrupts are restarted; errno
// is what it was.
TEST(ProcessContinues, TheProgramsOwnHandlerStillRuns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction own {};
            own.sa_handler = [](int) { ++g_theirs; };
            sigemptyset(&own.sa_mask);
            if (::sigaction(SIGCONT, &own, nullptr) != 0)
                std::_Exit(10);
            if (ProcessContinues::latestMicros() != ProcessContinues::Never)
                std::_Exit(11);
            if (!ProcessContinues::watch() || !ProcessContinues::watch())
                std::_Exit(12);
            struct sigaction installed {};
            ::sigaction(SIGCONT, nullptr, &installed);
            if (!(installed.sa_flags & SA_RESTART) || !(installed.sa_flags & SA_SIGINFO))
                std::_Exit(13);
            errno = ENOTCONN;
            ::raise(SIGCONT);
            if (errno != ENOTCONN)
                std::_Exit(14);
            if (g_theirs.load() != 1)
                std::_Exit(15);
            if (ProcessContinues::latestMicros() == ProcessContinues::Never)
                std::_Exit(16);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
