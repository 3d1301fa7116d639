// The test process itself is stopped and continued by a child, as Ctrl-Z
// and fg do: the detector sees the span, close to its true bounds, and sees
// nothing in spans of plain waiting.
#include "cli/ProcessStopDetector.h"
#include "suite/posix/ThreadFactory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Avemo::Kestrun::ProcessStopDetector;

// Stops this process for `micros` from a child process, and returns once
// the child has continued it and ended.
void stopSelfFor(int64_t micros)
{
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::kill(self, SIGSTOP);
        ::usleep(static_cast<useconds_t>(micros));
        ::kill(self, SIGCONT);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

TEST(ProcessStopDetector, SeesTheProcessStoppedAndContinued)
{
    const ProcessStopDetector stops;
    const int64_t began = ProcessStopDetector::now();
    // Waiting is no stop: the detector's thread runs on.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const int64_t before = ProcessStopDetector::now();
    EXPECT_FALSE(stops.stopBetween(began, before));

    stopSelfFor(900000);
    const int64_t after = ProcessStopDetector::now();
    const auto stop = stops.stopBetween(before, after);
    ASSERT_TRUE(stop);
    EXPECT_GE(stop->from, began);
    EXPECT_LE(stop->to, ProcessStopDetector::now());
    // The child's pause and what little it took to stop and continue; a
    // busy machine may start the child late, never early.
    EXPECT_GE(stop->to - stop->from, 900000);
    EXPECT_LT(stop->to - stop->from, 5000000);
    // Asked about a span before it or after it: no stop.
    EXPECT_FALSE(stops.stopBetween(began, stop->from));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int64_t later = ProcessStopDetector::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stops.stopBetween(later, ProcessStopDetector::now()));
}

// A detector whose thread is kept from running by a busier one on its only
// processor (a real-time thread spinning for 0.8 s): the gap comes without
// a continue of the process, so it is no stop.
TEST(ProcessStopDetector, AThreadKeptWaitingForTheProcessorIsNoStop)
{
    cpu_set_t all;
    ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof all, &all), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &all))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // The detector's thread takes the processor of the thread that starts it.
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    const ProcessStopDetector stops;
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof all, &all), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const int64_t before = ProcessStopDetector::now();
    bool realTime = false;
    std::thread spinner([&] {
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        const sched_param priority{1};
        realTime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
        for (const int64_t end = ProcessStopDetector::now() + 800000; ProcessStopDetector::now() < end;) {
        }
    });
    spinner.join();
    if (!realTime)
        GTEST_SKIP() << "no real-time priority here";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(stops.stopBetween(before, ProcessStopDetector::now()));
}

} // namespace
