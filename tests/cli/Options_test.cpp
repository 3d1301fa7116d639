// The options object in-process: what each option stores, and the exit each
// bad command line asks for. The maker's set is reached through an object
// named "avemo".
#include "cli/CLILogger.h"
#include "cli/LogTimestamps.h"
#include "cli/Options.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Avemo::Kestrun::Options;

// Each test gets the CLI logger as global logger; parse() registers the option set, runs
// parseArguments and keeps what the run printed.
class OptionsTest : public testing::Test {
protected:
    // Installs a fresh console logger and makes it the global one, so parsing warnings and errors
    // reach standard error with time stamps, where parse() captures them; tests call SetUp again
    // to start from an unchanged level mask.
    void SetUp() override
    {
        Avemo::CLI::installCLILogger(boost::make_shared<Avemo::Posix::SystemClock>(),
                                     boost::make_shared<Avemo::Posix::ThreadFactory>());
        Avemo::setGlobalLogger(Avemo::CLI::currentCLILogger());
    }

    // Parses with the named option set; output of the run is kept in out/err.
    std::optional<int> parse(Options& options, std::vector<std::string> args)
    {
        // Kept in a member, not a local, so values the options keep pointing into stay valid after
        // parse() returns, until the next call.
        m_args = std::move(args);
        // The set's program name is argv[0]; parser error lines begin with it, as "kestrun:" or
        // "avemo:".
        m_args.insert(m_args.begin(), options.programName());
        std::vector<const char*> argv;
        for (const std::string& a : m_args)
            argv.push_back(a.c_str());
        // Registers the set's options before parsing; which options exist depends on the name, as
        // the kestrun set refuses --trace-level and the avemo set takes it.
        options.registerVariantOptions();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // In these tests nullopt lets the run go on, and a value is the exit status asked for: 0
        // after --help, 255 for a parser error, 117 for a bad unit, 111 for bad -O syntax, 106 for
        // unreadable supplemental data, 1 for two server selections.
        const std::optional<int> status = options.parseArguments(static_cast<int>(argv.size()), argv.data());
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return status;
    }

    std::vector<std::string> m_args; // text options point into these
    std::string out;
    std::string err;
};

TEST_F(OptionsTest, ProgressUpdateIntervalBecomesReportsPerSecond)
{
    // The interval is in milliseconds and stored as reports per second: the cases fit 1000 divided
    // by the interval, held between 1 and 10, so 250 gives 4, 50 gives 10 rather than 20, and 5000
    // gives 1; unreadable, empty or too large values give 60 without ending the run.
    const std::pair<const char*, int> cases[] = {{"50", 10},  {"100", 10}, {"250", 4}, {"1000", 1},
                                                 {"5000", 1}, {"abc", 60}, {"", 60},   {"99999999999", 60}};
    for (const auto& [value, rate] : cases) {
        SCOPED_TRACE(value);
        Options options("kestrun");
        EXPECT_FALSE(parse(options, {std::string("--progress-update-interval=") + value}));
        EXPECT_EQ(options.progressRate(), rate);
    }
}

TEST_F(OptionsTest, PrecisionOutsideZeroToEightFallsBackToTwo)
{
    // 0 to 8 are kept as given; 9 and -1 lie outside and become 2, and none of them ends the run.
    const std::pair<const char*, int> cases[] = {{"9", 2}, {"-1", 2}, {"8", 8}, {"0", 0}};
    for (const auto& [value, precision] : cases) {
        SCOPED_TRACE(value);
        Options options("kestrun");
        EXPECT_FALSE(parse(options, {std::string("--precision=") + value}));
        EXPECT_EQ(options.precision(), precision);
    }
}

TEST_F(OptionsTest, ProgressStoresWhatWasSaid)
{
    // -1 when progress is not mentioned; every spelling of the option stores 0 or 1.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, -1}, {{"--progress"}, 1}, {{"-p", "no"}, 0}, {{"--without-progress"}, 0}, {{"--with-progress"}, 1},
        {{"--disable-progress"}, 0}, {{"--enable-progress"}, 1}};
    for (const auto& [args, progress] : cases) {
        Options options("kestrun");
        EXPECT_FALSE(parse(options, args));
        EXPECT_EQ(options.progress(), progress) << (args.empty() ? "" : args[0]);
    }
}

TEST_F(OptionsTest, ServerChoice)
{
    {
        Options options("kestrun");
        // In the "=" form a non-number only warns, so the run goes on with no server chosen: id -1
        // and an empty host.
        EXPECT_FALSE(parse(options, {"--server-id=abc"}));
        EXPECT_EQ(options.explicitServer().id, -1);
        EXPECT_EQ(options.explicitServer().host, "");
    }
    {
        Options options("kestrun");
        // Long names match without regard to case.
        EXPECT_FALSE(parse(options, {"--SERVER-ID=3"}));
        EXPECT_EQ(options.explicitServer().id, 3);
    }
    {
        Options options("kestrun");
        EXPECT_FALSE(parse(options, {"-o", "host.example"}));
        EXPECT_EQ(options.explicitServer().host, "host.example");
    }
    {
        Options options("kestrun");
        // A host and an id together ask for exit status 1 and log an error; the host given first
        // is still stored.
        EXPECT_EQ(parse(options, {"-o", "a", "-s", "4"}), 1);
        EXPECT_EQ(options.explicitServer().host, "a");
        EXPECT_NE(err.find("[error] Only one server selection can be specified\n"), std::string::npos) << err;
    }
}

TEST_F(OptionsTest, ServerIdBelowOneIsFatal)
{
    // The threadsafe style runs the death test in a fresh process, as gtest advises when threads
    // may exist; the logger here is built with a thread factory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Options options("kestrun");
    // ID 0 parses without complaint; it is refused only when explicitServer() reads it, which
    // exits with status 2 and logs the message matched below.
    ASSERT_FALSE(parse(options, {"-s", "0"}));
    EXPECT_EXIT(options.explicitServer(), testing::ExitedWithCode(2),
                "\\[error\\] Configuration - Specified invalid server ID number: 0 \\(InvalidServerId\\)");
}

TEST_F(OptionsTest, BindSettings)
{
    {
        Options options("kestrun");
        EXPECT_FALSE(parse(options, {"-I", "eth0"}));
        // -I stores an interface name and --ip an address; one choice alone leaves exitRequest()
        // unset.
        EXPECT_EQ(options.bindSettings(), (Avemo::BindSetting{Avemo::BindSetting::InterfaceName, "eth0"}));
    }
    {
        Options options("kestrun");
        EXPECT_FALSE(parse(options, {"--ip=10.0.0.1"}));
        EXPECT_EQ(options.bindSettings(), (Avemo::BindSetting{Avemo::BindSetting::Address, "10.0.0.1"}));
        EXPECT_FALSE(options.exitRequest());
    }
    {
        Options options("kestrun");
        // Giving both still parses; bindSettings() then returns mode 0 and sets exitRequest() to
        // 3, and what it writes to standard output holds no option list.
        EXPECT_FALSE(parse(options, {"-I", "eth0", "-i", "10.0.0.1"}));
        testing::internal::CaptureStdout();
        EXPECT_EQ(options.bindSettings().mode, 0);
        const std::string usage = testing::internal::GetCapturedStdout();
        EXPECT_EQ(options.exitRequest(), 3);
        EXPECT_EQ(usage.find("  -h, --help"), std::string::npos); // no option list
    }
}

TEST_F(OptionsTest, UnitNamesAreExact)
{
    // The unit shows in how 12,500,000 bytes per second are written.
    const std::pair<std::vector<std::string>, std::string> accepted[] = {
        {{}, "100.00 Mbps"},
        {{"-u", "MB/s"}, "12.50 MB/s"},
        {{"--unit=bps", "-P", "5"}, "100000000 bps"},
        {{"-P", "3"}, "100.000 Mbps"},
        {{"-P", "9"}, "100.00 Mbps"},
        {{"-a"}, "100.00 Mbps"},
        {{"-A", "-P1"}, "12.5 MB/s"},
        {{"-b"}, "95.37 Mibps"},
        {{"-B"}, "11.92 MiB/s"}};
    // 12,500,000 bytes per second is 100,000,000 bits: 100.00 Mbps by default, 12.50 MB/s, 95.37
    // Mibps (bits over 1,048,576) and 11.92 MiB/s; -P sets the decimals, 9 falls back to 2, and
    // bps shows none even with -P 5.
    for (const auto& [args, shown] : accepted) {
        Options options("kestrun");
        EXPECT_FALSE(parse(options, args));
        EXPECT_EQ(formatSpeed(options.rateUnit(), 12500000), shown);
    }
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"-u"}, "kestrun: Missing argument for option: -u\n"},
        {{"-u", "-v"}, "kestrun: Missing argument for option: -u\n"},
        {{"-u", "mbps"}, "kestrun: Invalid argument for option: -u (\"mbps\" is not a unit)\n"}};
    // Unit names are case-sensitive, so "mbps" is refused; -u before -v has no value since -v is
    // an option; each refusal asks for 117 and leaves the default unit in place.
    for (const auto& [args, message] : refused) {
        Options options("kestrun");
        EXPECT_EQ(parse(options, args), 117);
        EXPECT_EQ(err, message);
        EXPECT_EQ(formatSpeed(options.rateUnit(), 12500000), "100.00 Mbps");
    }
}

// Every option that takes a value, given one it cannot take: the user reads
// which value that was and that it is invalid, and the status is the one
// documented for the option (none where the option falls back and the run
// goes on).
TEST_F(OptionsTest, EveryValueOptionNamesAValueItCannotTake)
{
    // A nullopt status marks an option that only warns and falls back; its message then comes
    // through the logger with a time stamp, while a parser refusal is a plain line headed by the
    // program name.
    struct Case {
        std::vector<std::string> args;
        std::optional<int> status;
        std::string message; // on standard error, time stamps masked
    } cases[] = {
        {{"-s", "abc"}, 255, "avemo: Invalid argument for option: -s (\"abc\" is not a number)\n"},
        {{"--serverid", "x1"}, 255, "avemo: Invalid argument for option: --serverid (\"x1\" is not a number)\n"},
        {{"--server-id=abc"}, std::nullopt,
         "[T] [warning] Invalid argument for option: --server-id=abc (\"abc\" is not a number), choosing the server "
         "by latency\n"},
        {{"-P", "abc"}, 255, "avemo: Invalid argument for option: -P (\"abc\" is not a number)\n"},
        {{"--precision=abc"}, 255, "avemo: Invalid argument for option: --precision=abc (\"abc\" is not a number)\n"},
        {{"-p", "maybe"}, 255, "avemo: Invalid argument for option: -p (\"maybe\" is not yes or no)\n"},
        {{"--cpu-metrics=sometimes"}, 255,
         "avemo: Invalid argument for option: --cpu-metrics=sometimes (\"sometimes\" is not yes or no)\n"},
        {{"-u", "furlongs"}, 117, "avemo: Invalid argument for option: -u (\"furlongs\" is not a unit)\n"},
        {{"--progress-update-interval", "soon"}, 255,
         "avemo: Invalid argument for option: --progress-update-interval (\"soon\" is not a number)\n"},
        {{"--progress-update-interval=soon"}, std::nullopt,
         "[T] [warning] Invalid argument for option: --progress-update-interval=soon (\"soon\" is not a number), "
         "using the default\n"},
        {{"-m", "many"}, 255, "avemo: Invalid argument for option: -m (\"many\" is not a number)\n"},
        {{"--max-transfer-updates=many"}, std::nullopt,
         "[T] [warning] Invalid argument for option: --max-transfer-updates=many (\"many\" is not a number), "
         "using 10\n"},
        {{"-t", "loud"}, 255, "avemo: Invalid argument for option: -t (\"loud\" is not a number)\n"},
        {{"--trace-level=loud"}, std::nullopt,
         "Use of this flag is deprecated. Please see the '-v' flag.\n[T] [warning] Invalid argument for option: "
         "--trace-level=loud (\"loud\" is not a number), using 2\n"},
        {{"--listen=port"}, 255, "avemo: Invalid argument for option: --listen=port (\"port\" is not a number)\n"},
        {{"-O", "key"}, 111, "[T] [error] Invalid option syntax. Expected: key:value (key)\n"},
        {{"--upload-conn-range", "many"}, std::nullopt,
         "[T] [warning] Invalid argument for option: --upload-conn-range (\"many\" is not a range such as 2-8), "
         "ignored\n"},
    };
    // The attached "=" form of --server-id, --progress-update-interval, --max-transfer-updates and
    // --trace-level warns and goes on, while the same option with a separate value ends with 255;
    // --precision and --listen end with 255 in both forms.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        SetUp(); // a console logger as at start-up, before an earlier parse settled its mask
        Options options("avemo");
        EXPECT_EQ(parse(options, c.args), c.status);
        EXPECT_EQ(KestrunTest::maskTimestamps(err), c.message);
    }
}

TEST_F(OptionsTest, TraceLevelAndVerbosityMasks)
{
    // The default mask is 8; one -v makes it 12, two or more 14; --tracelevel maps 0 and 1 to 14
    // and 2 to 12; with -v and --tracelevel both given the mask is 12 in either order.
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 8},
        {{"-v"}, 12},
        {{"-vv"}, 14},
        {{"-v", "-v", "-v"}, 14},
        {{"--tracelevel=0"}, 14},
        {{"--tracelevel=1"}, 14},
        {{"--tracelevel=2"}, 12},
        {{"--tracelevel=x"}, 12}, // an unreadable level counts as 2
        {{"--tracelevel=1", "-v"}, 12},
        {{"-v", "--tracelevel=0"}, 12},
    };
    for (const auto& [args, mask] : cases) {
        SetUp();
        Options options("kestrun");
        EXPECT_FALSE(parse(options, args));
        // Read from the logger SetUp installed, since parsing sets the mask there.
        EXPECT_EQ(Avemo::CLI::currentCLILogger()->levelMask(), mask) << (args.empty() ? "" : args[0]);
    }
}

TEST_F(OptionsTest, MakerSetOverrides)
{
    Options options("avemo");
    // Each -O splits at its first colon, so "a:b:c" gives key "a" and value "b:c"; a later value
    // for a key replaces the earlier one, whether given by -O or --option.
    EXPECT_FALSE(parse(options, {"-O", "a:b:c", "-O", "x:1", "--option=x:2"}));
    EXPECT_EQ(options.overrides(), (std::map<std::string, std::string>{{"a", "b:c"}, {"x", "2"}}));

    for (const char* bad : {"a:", ":b", "ab", ""}) {
        SCOPED_TRACE(bad);
        Options other("avemo");
        // A missing key, value or colon asks for 111 and stops parsing at once, so the -h after it
        // prints nothing.
        EXPECT_EQ(parse(other, {"-O", bad, "-h"}), 111);
        EXPECT_EQ(KestrunTest::maskTimestamps(err), std::string("[T] [error] Invalid option syntax. Expected: key:value (") + bad + ")\n");
        EXPECT_EQ(out, ""); // parsing stopped before -h
    }
}

TEST_F(OptionsTest, MakerSetConnectionRanges)
{
    using Map = std::map<std::string, std::string>;
    // "4-2" is kept as written though its minimum exceeds its maximum; a single number sets both
    // bounds; a 0, a missing bound or a number too large is refused with a warning, and the run
    // goes on.
    const std::pair<const char*, Map> cases[] = {
        {"4-2", {{"minConnDownload", "4"}, {"maxConnDownload", "2"}}},
        {"6", {{"minConnDownload", "6"}, {"maxConnDownload", "6"}}},
        {"0-3", {}},
        {"x", {}},
        {"3-", {}},
        {"99999999999-2", {}},
        {"2-99999999999999999999999", {}},
        {"99999999999999999999999999999", {}},
    };
    for (const auto& [range, expected] : cases) {
        SCOPED_TRACE(range);
        SetUp(); // a console logger as at start-up, before an earlier parse settled its mask
        Options options("avemo");
        const std::string option = std::string("--download-conn-range=") + range;
        EXPECT_FALSE(parse(options, {option}));
        EXPECT_EQ(options.overrides(), expected);
        EXPECT_EQ(out, "");
        // A range that is not taken is named.
        EXPECT_EQ(KestrunTest::maskTimestamps(err),
                  expected.empty() ? "[T] [warning] Invalid argument for option: " + option + " (\"" + range +
                                         "\" is not a range such as 2-8), ignored\n"
                                   : "");
    }
    Options options("avemo");
    // The upload range takes a separate value too and writes the upload keys.
    EXPECT_FALSE(parse(options, {"--upload-conn-range", "1-8"}));
    EXPECT_EQ(options.overrides(), (Map{{"minConnUpload", "1"}, {"maxConnUpload", "8"}}));
}

TEST_F(OptionsTest, MakerSetMaxTransferUpdates)
{
    const std::pair<std::vector<std::string>, int> cases[] = {
        {{}, 0}, {{"-m", "5"}, 5}, {{"--maxtransferupdates=x"}, 10}, {{"--max-transfer-updates=5 "}, 10}};
    for (const auto& [args, updates] : cases) {
        Options options("avemo");
        EXPECT_FALSE(parse(options, args));
        EXPECT_EQ(options.maxTransferUpdates(), updates);
    }
}

TEST_F(OptionsTest, MakerSetSupplementalData)
{
    Options options("avemo");
    // Registered as parse() would, since this test calls parseSupplementalData directly.
    options.registerVariantOptions();
    std::istringstream none;
    std::istringstream input("{\"from\": \"stdin\"}");
    // A null value reads the JSON from the given stream.
    options.parseSupplementalData(nullptr, input);
    ASSERT_TRUE(options.supplementalData());
    EXPECT_EQ(options.supplementalData()->get<std::string>("from"), "stdin");

    char path[] = "/tmp/kestrun-supplemental-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string fileJson = "{\"from\": \"file\"}";
    ASSERT_EQ(write(fd, fileJson.data(), fileJson.size()), static_cast<ssize_t>(fileJson.size()));
    close(fd);
    // A value naming a regular file is read from it; the data is already parsed, so removing the
    // file afterwards changes nothing.
    options.parseSupplementalData(path, none);
    std::remove(path);
    EXPECT_EQ(options.supplementalData()->get<std::string>("from"), "file");

    // A value that names no file is parsed as the JSON text itself; each call replaces the earlier
    // result.
    options.parseSupplementalData("{\"from\": \"text\"}", none);
    EXPECT_EQ(options.supplementalData()->get<std::string>("from"), "text");
    // None of the three sources asks the run to end.
    EXPECT_FALSE(options.exitRequest());
}

TEST_F(OptionsTest, UnreadableSupplementalDataEndsWith106WithoutCrashing)
{
    // Deep nesting would exhaust the stack of a recursive JSON reader; an
    // endless input would grow without bound.
    const std::string cases[] = {"{not json", std::string(200000, '['), std::string(2 << 20, ' ') + "{}"};
    // 2 << 20 is 2,097,152 blanks ahead of "{}"; each case asks for 106, logs the failure and
    // leaves no data.
    for (const std::string& text : cases) {
        Options options("avemo");
        EXPECT_EQ(parse(options, {"--supplemental-data=" + text}), 106);
        EXPECT_EQ(KestrunTest::maskTimestamps(err).rfind("[T] [error] Failed to parse supplemental json: ", 0), 0u)
            << err.substr(0, 200);
        EXPECT_FALSE(options.supplementalData());
    }
}

// A value naming something that is no regular file is refused at once with
// its name and kind: a FIFO nobody writes to would hold the run for ever,
// /dev/zero would never end. A value that names no file is the document.
TEST_F(OptionsTest, SupplementalDataFromWhatIsNoRegularFileEndsWith106NamingIt)
{
    char folder[] = "/tmp/kestrun-supplemental-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), (dir + "/link").c_str()), 0);
    // The link is followed: it is reported as a FIFO under its own name.
    const std::pair<std::string, std::string> cases[] = {
        {fifo, fifo + " is not a regular file (a FIFO)"},
        {dir + "/link", dir + "/link is not a regular file (a FIFO)"},
        {dir, dir + " is not a regular file (a directory)"},
        {"/dev/zero", "/dev/zero is not a regular file (a character device)"},
    };
    for (const auto& [value, problem] : cases) {
        SCOPED_TRACE(value);
        Options options("avemo");
        EXPECT_EQ(parse(options, {"--supplemental-data=" + value}), 106);
        EXPECT_EQ(KestrunTest::maskTimestamps(err), "[T] [error] Failed to parse supplemental json: " + problem + "\n");
        EXPECT_FALSE(options.supplementalData());
    }
    Options text("avemo");
    // JSON text that mentions a missing path inside it is still taken as text.
    EXPECT_FALSE(parse(text, {"--supplemental-data={\"a\": \"" + dir + "/missing\"}"}));
    ASSERT_TRUE(text.supplementalData());
    EXPECT_EQ(text.supplementalData()->get<std::string>("a"), dir + "/missing");
    // The link and the FIFO go first, because rmdir removes only an empty directory.
    std::remove((dir + "/link").c_str());
    std::remove(fifo.c_str());
    rmdir(folder);
}

TEST_F(OptionsTest, KestrunSetKnowsNoMakerOptionsButAcceptsGdpr)
{
    Options options("kestrun");
    // --accept sets acceptGdpr in the kestrun set, while a maker option such as --trace-level is
    // unknown there and asks for 255.
    EXPECT_FALSE(parse(options, {"--accept"}));
    EXPECT_TRUE(options.acceptGdpr());
    Options other("kestrun");
    EXPECT_EQ(parse(other, {"--trace-level=1"}), 255);
    EXPECT_EQ(err, "kestrun: Unrecognized option: --trace-level=1\n");
}

TEST_F(OptionsTest, MakerSetListsItsOptionsAndFormats)
{
    Options options("avemo");
    // "-t" starts with '-', so --listen takes no value and keeps port 8081; -t 1 is still parsed,
    // its deprecation notice going to standard error, and --help ends with 0 after printing.
    EXPECT_EQ(parse(options, {"--listen", "-t", "1", "--help"}), 0);
    EXPECT_TRUE(options.listen());
    EXPECT_EQ(options.listenPort(), 8081);
    // The maker set's help leaves out the Kestrun description and the supplemental option, but
    // gives its version line, usage, options and output formats.
    EXPECT_EQ(out.find("Kestrun by Avemo is"), std::string::npos);
    EXPECT_NE(out.find("Version: avemo 1.1.0.75\n\nUsage: avemo [<options>]\n"), std::string::npos);
    EXPECT_NE(out.find("  -t, --trace-level=#               [Deprecated: See -v]"), std::string::npos);
    EXPECT_NE(out.find("  -l, --listen[=#]                  Start a local server"), std::string::npos);
    EXPECT_EQ(out.find("supplemental"), std::string::npos);
    EXPECT_NE(out.find(" Valid output formats: legacy, human-readable, csv,"), std::string::npos);
    EXPECT_EQ(err, "Use of this flag is deprecated. Please see the '-v' flag.\n");
}

} // namespace
