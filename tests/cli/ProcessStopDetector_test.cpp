// The test process itself is stopped and continued by a child, as Ctrl-Z
// and fg do: the HTTP test's detector sees the span, close to its true
// bounds, and sees nothing in spans of plain waiting. (That a watcher kept
// from its processor is no stop is a test of the record itself.)
#include "cli/ProcessStopDetector.h"
#include "suite/support/Continues.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Avemo::Kestrun::ProcessStopDetector;

// Stops longer and far shorter than the half second the detector once
// needed: each is seen (a shorter one put a 0.3 s stop into the HTTP
// test's latency).
TEST(ProcessStopDetector, SeesTheProcessStoppedAndContinued)
{
    const ProcessStopDetector stops;
    for (const int64_t micros : {900000, 300000, 40000}) {
        SCOPED_TRACE(std::to_string(micros) + " us");
        const int64_t began = ProcessStopDetector::now();
        // Waiting is no stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int64_t before = ProcessStopDetector::now();
        EXPECT_FALSE(stops.stopBetween(began, before));

        ASSERT_TRUE(KestrunTest::stopBriefly(micros));
        const int64_t after = ProcessStopDetector::now();
        const auto stop = stops.stopBetween(before, after);
        ASSERT_TRUE(stop);
        EXPECT_GE(stop->from, began);
        EXPECT_LE(stop->to, ProcessStopDetector::now());
        // The child's pause and what little it took to stop and continue; a
        // busy machine may start the child late, never early.
        EXPECT_GE(stop->to - stop->from, micros);
        EXPECT_LT(stop->to - stop->from, micros + 4000000);
        // Asked about a span before it or after it: no stop.
        EXPECT_FALSE(stops.stopBetween(began, stop->from));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int64_t later = ProcessStopDetector::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(stops.stopBetween(later, ProcessStopDetector::now()));
    }
}

// A continue of the running process (kill -CONT) ends no stop.
TEST(ProcessStopDetector, AContinueAloneIsNoStop)
{
    const ProcessStopDetector stops;
    const int64_t before = ProcessStopDetector::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stops.stopBetween(before, ProcessStopDetector::now()));
}

} // namespace
