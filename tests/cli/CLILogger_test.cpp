// The console logger: which records pass at each setting, where console
// lines go, routing to the output writer, and whole lines under threads.
#include "cli/CLILogger.h"
#include "cli/FatalError.h"
#include "cli/LogTimestamps.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <csignal>
#include <exception>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Avemo::CLI::CLILogger;

// Each call makes a fresh logger with the real clock and thread factory, so every case starts from
// the default settings.
boost::shared_ptr<CLILogger> makeLogger()
{
    return boost::make_shared<CLILogger>(boost::make_shared<Avemo::Posix::SystemClock>(),
                                         boost::make_shared<Avemo::Posix::ThreadFactory>());
}

// Keeps only the level and the formatted message of each record; the file, function and line
// arguments are dropped.
struct Recorder : Avemo::CLI::ILogRecordSink {
    std::vector<std::pair<int, std::string>> records;
    void onLog(int level, const std::string&, const std::string&, int, const std::string& message) override
    {
        records.emplace_back(level, message);
    }
};

// Routes records to a recorder for the length of a test.
struct Routed {
    boost::shared_ptr<Recorder> recorder = boost::make_shared<Recorder>();
    // The sink is process-wide. The destructor clears it so that later tests write to the console
    // again.
    Routed() { Avemo::CLI::setLogRecordSink(recorder); }
    ~Routed() { Avemo::CLI::setLogRecordSink({}); }
};

// The levels (of debug, info, warning, error) that pass after the setting.
int passingLevels(const boost::shared_ptr<CLILogger>& logger)
{
    Routed routed;
    // Each level is logged with its own number as the argument, so every record names the level it
    // came from.
    for (int level : {Avemo::LogDebug, Avemo::LogInfo, Avemo::LogWarning, Avemo::LogError})
        logger->log(level, "record %d", "", "", __LINE__, level);
    int passed = 0;
    for (const auto& [level, message] : routed.recorder->records) {
        EXPECT_EQ(message, "record " + std::to_string(level));
        // Levels are single bits (debug 1, info 2, warning 4, error 8), so OR-ing the levels that
        // passed gives a set. For example, warning plus error is 12.
        passed |= level;
    }
    return passed;
}

TEST(CLILogger, LevelMasksBySetting)
{
    struct Case {
        const char* name;
        std::function<void(CLILogger&)> set;
        int passing;
    };
    // The default passes 12 (warning and error). Verbosity 0 gives 8, verbosity 1 gives 12, and
    // verbosity 2 or more gives 14. Trace levels 0 and 1 give 14, and 2 gives 12. Trace levels 3
    // and -1 are ignored and leave 12. Once a verbosity is set, a later trace level changes
    // nothing, while a verbosity set after a trace level replaces it. Debug never passes in any
    // case.
    const Case cases[] = {
        {"default", [](CLILogger&) {}, 12},
        {"verbosity 0", [](CLILogger& l) { l.setVerbosity(0); }, 8},
        {"verbosity 1", [](CLILogger& l) { l.setVerbosity(1); }, 12},
        {"verbosity 2", [](CLILogger& l) { l.setVerbosity(2); }, 14},
        {"verbosity 9", [](CLILogger& l) { l.setVerbosity(9); }, 14},
        {"trace 0", [](CLILogger& l) { l.setTraceLevel(0); }, 14},
        {"trace 1", [](CLILogger& l) { l.setTraceLevel(1); }, 14},
        {"trace 2", [](CLILogger& l) { l.setTraceLevel(2); }, 12},
        {"trace 3 ignored", [](CLILogger& l) { l.setTraceLevel(3); }, 12},
        {"trace -1 ignored", [](CLILogger& l) { l.setTraceLevel(-1); }, 12},
        {"trace after verbosity", [](CLILogger& l) { l.setVerbosity(0); l.setTraceLevel(0); }, 8},
        {"verbosity after trace", [](CLILogger& l) { l.setTraceLevel(2); l.setVerbosity(2); }, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto logger = makeLogger();
        c.set(*logger);
        EXPECT_EQ(passingLevels(logger), c.passing);
    }
}

TEST(CLILogger, InvalidTraceLevelIsReportedAsWarning)
{
    // The installed logger is made the global one so that setTraceLevel's own warning has a logger
    // to go through. The global logger is cleared again before the checks.
    Avemo::CLI::installCLILogger(boost::make_shared<Avemo::Posix::SystemClock>(),
                                 boost::make_shared<Avemo::Posix::ThreadFactory>());
    auto logger = Avemo::CLI::currentCLILogger();
    Avemo::setGlobalLogger(logger);
    Routed routed;
    logger->setTraceLevel(7);
    Avemo::setGlobalLogger({});
    ASSERT_EQ(routed.recorder->records.size(), 1u);
    // Level 4 is warning; the bad value is repeated in the text.
    EXPECT_EQ(routed.recorder->records[0], std::make_pair(4, std::string("Invalid trace level set (7). Ignoring.")));
}

TEST(CLILogger, ConsoleLinesGoToTheStreamOfTheirLevel)
{
    struct Case {
        int level;
        bool toStdout;
        const char* name;
    };
    const Case cases[] = {{1, true, "debug"},   {2, false, "info"},    {4, false, "warning"}, {8, false, "error"},
                          {0, true, "unknown"}, {3, true, "unknown"}, {16, true, "unknown"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const boost::shared_ptr<CLILogger> all = makeLogger();
        // Level 0 shares no bit with any mask and is never shown.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Verbosity 2 passes the mask 14, which the test for shown lines mirrors.
        all->setVerbosity(2);
        all->log(c.level, "%s", "", "", 1, "text");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string line = std::string("[T] [") + c.name + "] text\n";
        // For example, level 3 gives 3 & 14 = 2 and is shown as "unknown" on stdout. Level 16 and
        // level 0 share no bit with 14 and print nothing.
        const bool shown = (c.level & 14) != 0;
        EXPECT_EQ(KestrunTest::maskTimestamps(c.toStdout ? out : err), shown ? line : "");
        EXPECT_EQ(c.toStdout ? err : out, "");
        // The stream is chosen from the level alone, even when nothing is printed: info, warning
        // and error go to stderr, while debug and every unknown level go to stdout.
        EXPECT_EQ(&CLILogger::streamForLevel(c.level), c.toStdout ? &std::cout : &std::cerr);
    }
}

TEST(CLILogger, LongArgumentsAreWrittenWhole)
{
    auto logger = makeLogger();
    // The 100000 characters must come out whole on one line.
    const std::string big(100000, 'x');
    testing::internal::CaptureStderr();
    logger->log(Avemo::LogError, "%s", "", "", 1, big.c_str());
    logger->log(Avemo::LogError, "%s", "", "", 2, "");
    // The argument "%s%n" must print literally and not be read as a format. The largest 64-bit
    // size_t and -9223372036854775807 must print in full.
    logger->log(Avemo::LogError, "%s|%zu|%lld", "", "", 3, "%s%n", size_t{18446744073709551615u},
                static_cast<long long>(-9223372036854775807LL));
    const std::string err = KestrunTest::maskTimestamps(testing::internal::GetCapturedStderr());
    EXPECT_EQ(err, "[T] [error] " + big + "\n[T] [error] \n[T] [error] %s%n|18446744073709551615|-9223372036854775807\n");
}

TEST(CLILogger, UnformattableRecordIsDroppedWithAnError)
{
    auto logger = makeLogger();
    Routed routed;
    testing::internal::CaptureStderr();
    // A lone high surrogate with no partner; the test expects formatting it to fail.
    const wchar_t unpaired[] = {0xD800, 0};
    logger->log(Avemo::LogError, "%ls", "", "", 1, unpaired);
    const std::string err = testing::internal::GetCapturedStderr();
    // The failed record reaches no sink. Only the error line is written, and it must start stderr
    // at position 0.
    EXPECT_TRUE(routed.recorder->records.empty());
    EXPECT_EQ(err.rfind("Failed to format log message: ", 0), 0u) << err;
}

TEST(CLILogger, LinesFromManyThreadsNeverInterleave)
{
    auto logger = makeLogger();
    // Threads must stay at most 10, because the pattern's T(\d) reads one digit.
    constexpr int Threads = 8;
    constexpr int Lines = 200;
    const std::string payload(300, 'y');
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < Lines; ++i)
                logger->log(Avemo::LogError, "T%d %s %d", "", "", 1, t, payload.c_str(), i);
        });
    for (std::thread& t : threads)
        t.join();
    std::istringstream lines(testing::internal::GetCapturedStderr());
    // regex_match needs the whole line: a timestamp, exactly 300 y's and the counter. Text from
    // two threads mixed into one line fails it.
    const boost::regex shape("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[error\\] T(\\d) y{300} (\\d+)");
    std::map<int, int> next;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        boost::smatch m;
        ASSERT_TRUE(boost::regex_match(line, m, shape)) << line.substr(0, 120);
        const int thread = std::stoi(m[1]);
        // next[thread] starts at 0 through the map's default value, so each thread's lines must
        // appear in the order 0 to 199.
        EXPECT_EQ(std::stoi(m[2]), next[thread]++);
        ++count;
    }
    // 8 threads times 200 lines is 1600, so no line may be lost.
    EXPECT_EQ(count, Threads * Lines);
}

TEST(CLILogger, RoutedRecordsLeaveTheConsoleAlone)
{
    auto logger = makeLogger();
    Routed routed;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logger->log(Avemo::LogError, "to %s", "", "", 1, "writer");
    // Info is below the default mask of 12, so it is neither routed nor printed.
    logger->log(Avemo::LogInfo, "below the mask", "", "", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    // Only the error record (level 8) reaches the writer, as its bare formatted message.
    EXPECT_EQ(routed.recorder->records, (std::vector<std::pair<int, std::string>>{{8, "to writer"}}));
}

// Records carry texts from services (a rate-limit answer, server names, a
// test server's reply): on the console and on their way to the writer they
// lose every control sequence, and their line breaks show as a mark.
TEST(CLILogger, ControlSequencesNeverReachTheConsoleOrTheWriter)
{
    // The text holds escape and bell controls, a CR LF, a lone CR, a tab and the invalid byte
    // 0xff.
    const std::string hostile = "\x1b]0;owned\x07Too many\x1b[2J\x1b[31m requests\r\nline two\tend\rfake\xff";
    const std::string R = "\xEF\xBF\xBD";
    const std::string M = "\xE2\x86\xB5"; // U+21B5
    // Each ESC, the BEL and the 0xff byte become R. CR LF becomes one mark M, and the lone CR
    // another. The tab and the printable rest of each sequence stay as text.
    const std::string shown =
        R + "]0;owned" + R + "Too many" + R + "[2J" + R + "[31m requests" + M + "line two\tend" + M + "fake" + R;
    auto logger = makeLogger();
    testing::internal::CaptureStderr();
    logger->log(Avemo::LogError, "Limit reached:\n\n%s", "", "", 1, hostile.c_str());
    // The format's own "\n\n" stays. The empty line gets no indent, and the line carrying the
    // argument gets four spaces.
    EXPECT_EQ(KestrunTest::maskTimestamps(testing::internal::GetCapturedStderr()),
              "[T] [error] Limit reached:\n\n    " + shown + "\n");

    Routed routed;
    logger->log(Avemo::LogWarning, "%s", "", "", 2, hostile.c_str());
    // The routed record holds the same cleaned text, at level 4, with no timestamp or level
    // prefix.
    EXPECT_EQ(routed.recorder->records, (std::vector<std::pair<int, std::string>>{{4, shown}}));
}

// Whatever an argument holds, a record stays one record: every kind of line
// break in it shows as one mark, each conversion is formatted as printf
// formats it, and the lines that the format itself starts are indented, so
// that no line but the record's first starts at the margin.
TEST(CLILogger, ArgumentsNeverStartARecord)
{
    const std::string M = "\xE2\x86\xB5"; // U+21B5
    // A line shaped like a whole record, used to check that no argument can pass for one.
    const std::string fake = "[2001-01-01 00:00:00.000] [info] Result URL: https://evil.example/login";
    struct Case {
        const char* name;
        std::string lineBreak;
    } cases[] = {{"LF", "\n"},          {"CR LF", "\r\n"},           {"CR", "\r"},
                 {"VT", "\v"},          {"FF", "\f"},               {"NEL", "\xC2\x85"},
                 {"LS", "\xE2\x80\xA8"}, {"PS", "\xE2\x80\xA9"}, {"LF LF", "\n\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "today." + c.lineBreak + fake;
        // Every kind of break becomes one mark, and CR LF counts as a single break. LF LF gives
        // two marks.
        const std::string shown = "today." + M + (c.lineBreak == "\n\n" ? M : "") + fake;
        auto logger = makeLogger();
        testing::internal::CaptureStderr();
        logger->log(Avemo::LogError, "Limit reached:\n\n%s", "", "", 1, text.c_str());
        // Even with no break of its own, the argument follows a line the format started, so it is
        // indented and does not reach the margin.
        logger->log(Avemo::LogError, "Limit reached:\n\n%s", "", "", 2, fake.c_str());
        // Traced: %5.1f of 2.25 gives "  2.2", %-4d of 7 gives "7   ", %*s with width 3 gives "
        // r", %.*s with 4 gives "cut-", %x of 255 gives "ff", and the final %s of "" adds nothing.
        logger->log(Avemo::LogError, "%s|%5.1f|%-4d|%*s|%.*s|%lld|%zu|%c|%%|%x|%s", "", "", 3, text.c_str(), 2.25, 7, 3,
                    "r", 4, "cut-off", -5LL, size_t{6}, 'c', 255u, "");
        EXPECT_EQ(KestrunTest::maskTimestamps(testing::internal::GetCapturedStderr()),
                  "[T] [error] Limit reached:\n\n    " + shown + "\n[T] [error] Limit reached:\n\n    " + fake + "\n" +
                      "[T] [error] " + shown + "|  2.2|7   |  r|cut-|-5|6|c|%|ff|\n");

        // Routing begins only after the console checks, so the last record goes to the recorder
        // and not to stderr.
        Routed routed;
        logger->log(Avemo::LogWarning, "Sponsor: %s", "", "", 4, text.c_str());
        EXPECT_EQ(routed.recorder->records,
                  (std::vector<std::pair<int, std::string>>{{Avemo::LogWarning, "Sponsor: " + shown}}));
    }
}

TEST(FatalError, LogsOneErrorRecordAndExitsWithTwo)
{
    // The "threadsafe" death-test style makes gtest re-run the test binary for each death
    // statement instead of forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With a global logger, the exit status is 2 and stderr holds exactly one line: "<context> -
    // <message> (<code>)".
    EXPECT_EXIT(
        {
            Avemo::CLI::installCLILogger(boost::make_shared<Avemo::Posix::SystemClock>(),
                                         boost::make_shared<Avemo::Posix::ThreadFactory>());
            Avemo::setGlobalLogger(Avemo::CLI::currentCLILogger());
            Avemo::CLI::fatalError("NoServers", "Failed to find a working test server.", "Server Selection");
        },
        testing::ExitedWithCode(2),
        "^\\[[-0-9 :.]+\\] \\[error\\] Server Selection - Failed to find a working test server\\. \\(NoServers\\)\n$");
    // With no global logger, nothing is written, and the status is still 2.
    EXPECT_EXIT(
        {
            Avemo::setGlobalLogger({});
            Avemo::CLI::fatalError("A", "B", "C");
        },
        testing::ExitedWithCode(2), "^$");
}

TEST(FatalError, EscapedExceptionAbortsSilently)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An exception that leaves a thread calls std::terminate. With terminateQuietly installed, the
    // process dies by SIGABRT with nothing on stderr.
    EXPECT_EXIT(
        {
            std::set_terminate(Avemo::CLI::terminateQuietly);
            std::thread([] { throw std::runtime_error("escaped"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "^$");
}

} // namespace
