/*
 * Checks the line DefaultLogger writes, using a string stream as its output, and checks that
 * replacing the global logger does not end a logger someone still holds.
 */
#include "suite/DefaultLogger.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

namespace {

struct DefaultLoggerTest : ::testing::Test {
    Avemo::Posix::ThreadFactory threads;
    boost::shared_ptr<Avemo::DefaultLogger> logger =
        boost::make_shared<Avemo::DefaultLogger>(boost::make_shared<Avemo::Posix::SystemClock>(), threads);
    std::ostringstream out;
    // Runs before each test, so every message lands in this fixture's stream.
    void SetUp() override { logger->setOutputStream(&out); }
};

TEST_F(DefaultLoggerTest, WritesLongMessageWholeWithTheFileBaseName)
{
    const std::string big(1000, 'x');
    // Level 16 prints as unknown, the function field is empty, and the directory is dropped from
    // the file name. A 1000-byte message must appear whole.
    logger->log(16, "%s", "dir/file.cpp", "", 81, big.c_str());
    EXPECT_NE(out.str().find(big + " (unknown |  | file.cpp:81)\n"), std::string::npos) << out.str();
}

TEST_F(DefaultLoggerTest, LineLayoutForEveryLevel)
{
    struct Case {
        int level;
        const char* name;
    };
    // Only 1, 2, 4 and 8 have names; 3, which combines two of them, and 0 print "unknown".
    for (const Case& c : {Case{1, "debug"}, Case{2, "info"}, Case{4, "warning"}, Case{8, "error"}, Case{3, "unknown"},
                          Case{0, "unknown"}}) {
        // The stream is emptied for each case because the pattern must match the whole output.
        out.str("");
        logger->log(c.level, "%s", "", "", 81, "");
        // Time with milliseconds, colon, blank, the (empty) message, blank,
        // then the parenthesised level, function, file and line.
        const std::regex layout(std::string(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}:  \()") + c.name +
                                R"( \|  \| :81\)\n$)");
        EXPECT_TRUE(std::regex_match(out.str(), layout)) << out.str();
    }
}

TEST(GlobalLogger, ReplacedLoggerStaysAliveForItsHolder)
{
    Avemo::Posix::ThreadFactory threads;
    auto first = boost::make_shared<Avemo::DefaultLogger>(boost::make_shared<Avemo::Posix::SystemClock>(), threads);
    std::ostringstream out;
    first->setOutputStream(&out);
    Avemo::setGlobalLogger(first);
    boost::shared_ptr<Avemo::ILogger> held = Avemo::getGlobalLogger();
    // Only `held` now owns the first logger.
    first.reset();
    Avemo::setGlobalLogger({});
    // With an empty global logger, this message goes nowhere.
    AVEMO_LOG(Avemo::LogInfo, "dropped: no logger installed");
    held->log(Avemo::LogInfo, "still %s", "", "", 1, "here");
    EXPECT_EQ(out.str().find("dropped"), std::string::npos);
    EXPECT_NE(out.str().find("still here"), std::string::npos);
}

} // namespace
