/*
 * Tests three foundation pieces. The first checks that a logger, given a system clock and thread
 * factory, writes a long formatted message in one piece with its location suffix. The second
 * checks that an Error made from errno 0 takes code 29 and a generic message. The third checks
 * that a runnable started on its own thread still runs after the test drops its reference, posting
 * a semaphore the test waits on.
 */
#include "suite/DefaultLogger.h"
#include "suite/Error.h"
#include "suite/ScopedLock.h"
#include "suite/StartThread.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(Foundation, DefaultLoggerWritesLongMessageWhole)
{
    Avemo::Posix::ThreadFactory threads;
    auto logger = boost::make_shared<Avemo::DefaultLogger>(boost::make_shared<Avemo::Posix::SystemClock>(), threads);
    std::ostringstream out;
    logger->setOutputStream(&out);
    const std::string big(1000, 'x');
    // A 1000-character argument shows that nothing cuts a long message short; the expected suffix
    // keeps only the base name of the path, followed by the line number.
    logger->log(16, "%s", "dir/file.cpp", "", 81, big.c_str());
    const std::string line = out.str();
    EXPECT_NE(line.find(big + " (unknown |  | file.cpp:81)\n"), std::string::npos) << line;
}

TEST(Foundation, ErrorFromErrnoZeroIsUnknown)
{
    EXPECT_EQ(Avemo::Error::fromErrno(0).code(), 29);
    EXPECT_EQ(Avemo::Error::fromErrno(0).message(), "Unknown error");
    // Only the default-built Error is not an error: one built with a code and message counts as an
    // error even when the code is 0.
    EXPECT_FALSE(Avemo::Error().isError());
    EXPECT_TRUE(Avemo::Error(0, "x").isError());
}

struct Counter : Avemo::Runnable {
    boost::shared_ptr<Avemo::ISemaphore> done;
    void run() override { done->post(); }
};

TEST(Foundation, RunnableOutlivesCreatorAndSemaphoreReleases)
{
    Avemo::Posix::ThreadFactory threads;
    auto runnable = boost::make_shared<Counter>();
    runnable->done = threads.createSemaphore(0);
    // The semaphore is copied out first because the runnable is released below and the test must
    // still wait on it.
    auto sem = runnable->done;
    ASSERT_TRUE(Avemo::startThread(threads, runnable));
    // From here the started thread holds the only reference, so the post arrives only if the
    // thread keeps the runnable alive while run() executes.
    runnable.reset();
    // A result of 0 means the post arrived before the wait ran out.
    EXPECT_EQ(sem->timedWait(5000000), 0);
}

} // namespace
