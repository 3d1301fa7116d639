/*
 * Tests the POSIX threading layer. A ThreadFactory creates threads, semaphores and locks, and
 * startThread hands a shared Runnable to a new thread. The tests cover a Runnable outliving its
 * creator, join results, and thread creation that fails, both from a factory that returns an empty
 * handle and for real under an address-space limit in a child process. They also cover semaphore
 * timeouts at both ends of the range, a semaphore whose setup failed, and recursive and scoped
 * locks. Cross-thread signals use semaphores with five-second bounds, so a fault fails a test
 * instead of hanging it.
 */
#include "suite/Logger.h"
#include "suite/ScopedLock.h"
#include "suite/StartThread.h"
#include "suite/posix/Lock.h"
#include "suite/posix/Semaphore.h"
#include "suite/posix/ThreadFactory.h"

#include "suite/support/LogCapture.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using Avemo::Posix::ThreadFactory;
using Clock = std::chrono::steady_clock;
// Microseconds, the unit of timedWait bounds: 150000 below waits at least 150 ms.
constexpr long long FiveSeconds = 5000000;

long long millisSince(Clock::time_point start)
{
    // Truncated to whole milliseconds.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Notes the thread that destroys it, then says so.
struct DestructionWitness : Avemo::Runnable {
    boost::shared_ptr<Avemo::ISemaphore> creatorGone;
    boost::shared_ptr<Avemo::ISemaphore> destroyed;
    // Shared so the test can still read the id after the witness is destroyed.
    boost::shared_ptr<std::thread::id> destroyedOn;
    // Runs on until its creator has let go, so the thread's reference is the last.
    void run() override { creatorGone->timedWait(FiveSeconds); }
    ~DestructionWitness() override
    {
        *destroyedOn = std::this_thread::get_id();
        // Posted after the id is stored, so the test reads it only once it is written.
        destroyed->post();
    }
};

TEST(Threads, RunnableOutlivesItsCreatorAndDiesOnItsOwnThread)
{
    ThreadFactory threads;
    auto creatorGone = threads.createSemaphore(0);
    auto destroyed = threads.createSemaphore(0);
    auto destroyedOn = boost::make_shared<std::thread::id>();
    {
        auto runnable = boost::make_shared<DestructionWitness>();
        runnable->creatorGone = creatorGone;
        runnable->destroyed = destroyed;
        runnable->destroyedOn = destroyedOn;
        // Leaving the block drops the test's reference, so once creatorGone is posted the thread
        // holds the last one.
        ASSERT_TRUE(Avemo::startThread(threads, runnable)); // handle dropped: detached
    }
    creatorGone->post();
    ASSERT_EQ(destroyed->timedWait(FiveSeconds), 0);
    EXPECT_NE(*destroyedOn, std::this_thread::get_id());
}

int g_joinMarker;
void* returnMarker(void*) { return &g_joinMarker; }

TEST(Threads, JoinReturnsTheResultOnceAndNullAfter)
{
    ThreadFactory threads;
    auto thread = threads.createThread(&returnMarker, nullptr);
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->join(), &g_joinMarker);
    EXPECT_EQ(thread->join(), nullptr);
}

// Refuses every thread, as a system out of threads would.
struct RefusingFactory : ThreadFactory {
    // The empty handle is how startThread learns the thread could not start.
    boost::shared_ptr<Avemo::IThread> createThread(Avemo::ThreadEntry, void*) override { return {}; }
};

struct NeverRuns : Avemo::Runnable {
    void run() override { ADD_FAILURE() << "ran without a thread"; }
};

TEST(Threads, ThreadThatCannotStartIsReportedAndFreesTheRunnable)
{
    RefusingFactory threads;
    auto runnable = boost::make_shared<NeverRuns>();
    EXPECT_FALSE(Avemo::startThread(threads, runnable));
    // A count of 1 means startThread released any copy of the runnable it had taken.
    EXPECT_EQ(runnable.use_count(), 1) << "the copy handed to the thread was not freed";
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
std::atomic<bool> g_entered{false};
void* noteEntry(void*)
{
    g_entered = true;
    return nullptr;
}

// A real pthread_create failure: no room left for the new thread's stack.
// Runs in a child process, whose address space it limits; sanitizers need
// far more address space, so it runs without them only.
void createThreadWithoutRoom()
{
    long pages = 0;
    // The first field of statm is the process's total size in pages.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    rlimit limit;
    // Leaves 1 MiB of address space beyond what the process already uses, hard and soft limit
    // alike.
    limit.rlim_cur = limit.rlim_max = now + (1u << 20);
    setrlimit(RLIMIT_AS, &limit);
    ThreadFactory threads;
    auto thread = threads.createThread(&noteEntry, nullptr);
    // _Exit ends the child without destructors or atexit handlers; 0 only if there is no handle
    // and the entry function never ran.
    std::_Exit(!thread && !g_entered ? 0 : 1);
}

TEST(ThreadsDeathTest, PosixThreadThatCannotBeCreatedIsAnEmptyHandle)
{
    // Threadsafe style re-runs the test binary for the child instead of forking a process that
    // already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(createThreadWithoutRoom(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(Semaphores, ZeroCountWaitsForAPostFromAnotherThread)
{
    ThreadFactory threads;
    auto semaphore = threads.createSemaphore(0);
    EXPECT_EQ(semaphore->value(), 0);
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        posted = true;
        semaphore->post();
    });
    // Blocks until the post about 30 ms later; posted is set before that post, so it must read
    // true.
    EXPECT_EQ(semaphore->wait(), 0);
    EXPECT_TRUE(posted.load());
    poster.join();
    EXPECT_EQ(semaphore->post(), 0);
    EXPECT_EQ(semaphore->post(), 0);
    // With no waiter, both posts stay counted.
    EXPECT_EQ(semaphore->value(), 2);
}

TEST(Semaphores, TimedWaitGivesUpAfterItsBound)
{
    ThreadFactory threads;
    auto semaphore = threads.createSemaphore(0);
    const auto start = Clock::now();
    EXPECT_EQ(semaphore->timedWait(150000), -1);
    const long long elapsed = millisSince(start);
    EXPECT_GE(elapsed, 150);
    EXPECT_LT(elapsed, 2000);
    semaphore->post();
    // A pending post satisfies even a zero bound at once.
    EXPECT_EQ(semaphore->timedWait(0), 0);
}

// A wait longer than the clock can count ends at a post, not at once: the
// deadline must not wrap into the past.
TEST(Semaphores, VeryLongTimedWaitStillWaitsForThePost)
{
    ThreadFactory threads;
    auto semaphore = threads.createSemaphore(0);
    // 9223372036854775 is LLONG_MAX / 1000, the largest microsecond count whose value times 1000
    // still fits in 64 bits; the middle bound is one past it.
    for (const long long bound : {LLONG_MAX, LLONG_MAX / 1000 + 1, 9223372036854775LL}) {
        SCOPED_TRACE(bound);
        std::thread poster([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            semaphore->post();
        });
        const auto start = Clock::now();
        EXPECT_EQ(semaphore->timedWait(bound), 0);
        // At least 150 ms against a 200 ms post delay shows the wait ended at the post.
        EXPECT_GE(millisSince(start), 150);
        poster.join();
    }
}

TEST(Semaphores, FailedInitialisationFailsEveryCall)
{
    testing::internal::CaptureStderr();
    // A negative initial count makes setup fail and writes the message to stderr.
    Avemo::Posix::Semaphore broken(-1);
    const std::string message = testing::internal::GetCapturedStderr();
    // rfind from position 0 checks that the message starts with the prefix.
    EXPECT_EQ(message.rfind("Failed to open semaphore: ", 0), 0u) << message;
    const auto start = Clock::now();
    EXPECT_EQ(broken.wait(), -1) << "a broken semaphore must not pretend a post came";
    EXPECT_EQ(broken.post(), -1);
    EXPECT_EQ(broken.timedWait(FiveSeconds), -1);
    // All three calls fail at once instead of blocking for their bounds.
    EXPECT_LT(millisSince(start), 1000);
}

TEST(Locks, RecursiveLockIsFreeOnlyAfterTheLastUnlock)
{
    Avemo::Posix::Lock lock;
    ASSERT_TRUE(lock.lock());
    ASSERT_TRUE(lock.lock());
    // Tried from another thread because the owning thread could always take a recursive lock
    // again.
    auto tryFromOtherThread = [&] {
        bool taken = false;
        std::thread other([&] {
            taken = lock.tryLock();
            if (taken)
                lock.unlock();
        });
        other.join();
        return taken;
    };
    EXPECT_FALSE(tryFromOtherThread());
    ASSERT_TRUE(lock.unlock());
    // One unlock of two leaves the lock still held.
    EXPECT_FALSE(tryFromOtherThread());
    ASSERT_TRUE(lock.unlock());
    EXPECT_TRUE(tryFromOtherThread());
}

TEST(Locks, ScopedLockHoldsForTheBlockAndWarnsWithoutALock)
{
    ThreadFactory threads;
    auto lock = threads.createLock();
    {
        Avemo::ScopedLock guard(lock);
        EXPECT_TRUE(guard.locked());
        bool taken = true;
        std::thread other([&] { taken = lock->tryLock(); });
        other.join();
        EXPECT_FALSE(taken);
    }
    EXPECT_TRUE(lock->tryLock());
    lock->unlock();

    KestrunTest::LogCapture log;
    {
        // An empty lock pointer: the guard warns once when it locks and once when it unlocks.
        Avemo::ScopedLock guard(boost::shared_ptr<Avemo::ILock>{});
        EXPECT_FALSE(guard.locked());
    }
    EXPECT_EQ(log->count(Avemo::LogWarning, "Attempting to lock a non-initialized lock."), 1u);
    EXPECT_EQ(log->count(Avemo::LogWarning, "Attempting to unlock a non-initalized lock."), 1u);
}

} // namespace
