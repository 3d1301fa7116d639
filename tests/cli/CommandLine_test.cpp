// The program's command line through the real binary: exit status, standard
// output and standard error for each argument vector.
#include "cli/LogTimestamps.h"
#include "common/ChildProcess.h"
#include "common/TestCertificates.h"

#include <boost/regex.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using KestrunTest::maskTimestamps;

// The file is read in binary, so line endings arrive unchanged; a file that cannot be opened gives
// empty text.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The built kestrun, called by its own name, in a network namespace of its
// own so that nothing it tries can reach a network outside the test.
TestSupport::RunResult runKestrun(const std::vector<std::string>& arguments)
{
    // argv[0] is "kestrun", which is why option errors begin with "kestrun:".
    std::vector<std::string> argv{"kestrun"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TestSupport::RunOptions options;
    options.timeoutMillis = 20000;
    options.executable = std::string(KESTRUN_BIN_DIR) + "/kestrun";
    options.privateNetwork = true;
    return TestSupport::runProgram(argv, options);
}

// Both usage texts are read once, during static initialisation, from the source tree.
const std::string Usage = readFile(std::string(KESTRUN_SOURCE_DIR) + "/tests/cli/data/kestrun-usage.txt");
const std::string ShortUsage = readFile(std::string(KESTRUN_SOURCE_DIR) + "/tests/cli/data/kestrun-usage-short.txt");

const std::string Deprecated = "Use of this flag is deprecated. Please see the '-v' flag.\n";
// The conflicting-selection message ends with an empty line before the usage text.
const std::string OneServer = "[T] [error] Only one server selection can be specified\n\n";

// The options were accepted and the run began: in the test's private network
// the configuration can be neither downloaded nor read, so the run ends there.
constexpr int Runs = -1;
// Without a timestamp prefix, this text matches the tail of the last masked line whatever its
// time.
const std::string NoConfiguration =
    "[error] Configuration - Could not retrieve or read configuration (ConfigurationError)\n";

struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err; // time stamps masked
};

// Exit statuses seen here: 255 for option-parse errors, 117 for unit errors with the short usage,
// 1 for conflicting server selections, 2 for configuration errors and 3 for conflicting bind
// options. An "=" argument that is not a number gives only a warning and a fallback, while the
// same value as a separate word is fatal. Options are read left to right, so "-h --bogus" prints
// help and exits 0, while "--bogus -h" fails with 255.
const Row Rows[] = {
    {{"-h"}, 0, Usage, ""},
    {{"--help=x"}, 0, Usage, ""},
    {{"-s", "5", "-o", "h"}, 1, Usage, OneServer},
    {{"-o", "a", "-o", "b"}, 1, Usage, OneServer},
    {{"--server-id=abc", "-o", "h"}, Runs, "",
     "[T] [warning] Invalid argument for option: --server-id=abc (\"abc\" is not a number), choosing the server by "
     "latency\n"},
    {{"-s", "abc"}, 255, Usage, "kestrun: Invalid argument for option: -s (\"abc\" is not a number)\n"},
    {{"-s", "-5"}, 255, Usage,
     "kestrun: Invalid argument for option: -s (\"-5\" looks like an option; write -s-5 or --server-id=-5)\n"},
    {{"--server-id", "-5"}, 255, Usage,
     "kestrun: Invalid argument for option: --server-id (\"-5\" looks like an option; write -s-5 or --server-id=-5)\n"},
    {{"-P", "-1"}, 255, Usage,
     "kestrun: Invalid argument for option: -P (\"-1\" looks like an option; write -P-1 or --precision=-1)\n"},
    {{"-s", "-v"}, 255, Usage, "kestrun: Missing argument for option: -s\n"},
    {{"-s", "0"}, 2, "", "[T] [error] Configuration - Specified invalid server ID number: 0 (InvalidServerId)\n"},
    {{"-s-5"}, 2, "", "[T] [error] Configuration - Specified invalid server ID number: -5 (InvalidServerId)\n"},
    {{"-s", "7"}, Runs, "", ""},
    {{"--tracelevel=1"}, Runs, "", Deprecated + "[T] [info] Trace level set to 1\n"},
    {{"--tracelevel=2"}, Runs, "", Deprecated},
    {{"-v", "--tracelevel=1"}, Runs, "", Deprecated + "Found use of -v flag - ignoring trace level.\n"},
    {{"--tracelevel=1", "-v"}, Runs, "", Deprecated},
    {{"--tracelevel=3"}, 2, Usage, Deprecated + "[T] [error] Specified invalid trace level number 3\n"},
    {{"--tracelevel=3", "-v"}, Runs, "", Deprecated},
    {{"--progress-update-interval", "50"}, Runs, "", ""},
    {{"--progress-update-interval", "250"}, Runs, "", ""},
    {{"--progress-update-interval", "5000"}, Runs, "", ""},
    {{"--progress-update-interval=abc"}, Runs, "",
     "[T] [warning] Invalid argument for option: --progress-update-interval=abc (\"abc\" is not a number), using "
     "the default\n"},
    {{"--progress-update-interval", "abc"}, 255, Usage,
     "kestrun: Invalid argument for option: --progress-update-interval (\"abc\" is not a number)\n"},
    {{"-P", "9"}, Runs, "", ""},
    {{"-v", "-P", "9"}, Runs, "", "[T] [warning] Invalid precision [9] specified, using 2.\n"},
    {{"-v", "-P-1"}, Runs, "", "[T] [warning] Invalid precision [-1] specified, using 2.\n"},
    {{"-v", "-P", "8"}, Runs, "", ""},
    {{"-P", "abc"}, 255, Usage, "kestrun: Invalid argument for option: -P (\"abc\" is not a number)\n"},
    {{"--precision=99999999999"}, 255, Usage,
     "kestrun: Invalid argument for option: --precision=99999999999 (\"99999999999\" is out of range)\n"},
    {{"-u"}, 117, ShortUsage, "kestrun: Missing argument for option: -u\n"},
    {{"-u", "mbps"}, 117, ShortUsage, "kestrun: Invalid argument for option: -u (\"mbps\" is not a unit)\n"},
    {{"--unit=furlongs"}, 117, ShortUsage,
     "kestrun: Invalid argument for option: --unit=furlongs (\"furlongs\" is not a unit)\n"},
    {{"-u", "Mbps"}, Runs, "", ""},
    {{"-h", "--bogus"}, 0, Usage, ""},
    {{"--bogus", "-h"}, 255, Usage, "kestrun: Unrecognized option: --bogus\n"},
    {{"-O", "a:b"}, 255, Usage, "kestrun: Unrecognized option: -O\n"},
    {{"--server"}, 255, Usage, "kestrun: Ambiguous option: --server\n"},
    {{"--progress=maybe"}, 255, Usage,
     "kestrun: Invalid argument for option: --progress=maybe (\"maybe\" is not yes or no)\n"},
    {{"-p", "maybe"}, 255, Usage, "kestrun: Invalid argument for option: -p (\"maybe\" is not yes or no)\n"},
    {{"--enable-format"}, 255, Usage, "kestrun: Invalid argument for option: --enable-format\n"},
    {{"-xyz"}, 255, Usage, "kestrun: Unrecognized option: -x\n"},
    {{"--accept"}, Runs, "", ""},
    {{"--accept-gdpr"}, Runs, "", ""},
    {{"--without-progress"}, Runs, "", ""},
    {{"--sel-det", "--SERVER-ID=3", "-vv", "--", "-h"}, Runs, "", ""},
    {{"-I", "eth0", "-i", "10.0.0.1"}, 3, ShortUsage,
     "[T] [error] Bind to address and bind to interface options are mutually exclusive.\n"},
};

TEST(CommandLine, EveryRowEndsWithItsStatusAndTexts)
{
    for (const Row& row : Rows) {
        std::string name = "kestrun";
        for (const std::string& a : row.args)
            name += " " + a;
        SCOPED_TRACE(name);
        const TestSupport::RunResult run = runKestrun(row.args);
        // A timed-out run has no meaningful texts, so the row stops there.
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.out, row.out);
        const std::string err = maskTimestamps(run.err);
        // Rows that reach the run must exit with 2, start stderr with the row's text and end it
        // with the configuration failure.
        if (row.status == Runs) {
            EXPECT_EQ(run.exitStatus, 2);
            EXPECT_EQ(err.substr(0, row.err.size()), row.err);
            // Without this, a short stderr would make the size subtraction wrap, and substr would
            // throw.
            ASSERT_GE(err.size(), NoConfiguration.size());
            EXPECT_EQ(err.substr(err.size() - NoConfiguration.size()), NoConfiguration);
        } else {
            EXPECT_EQ(run.exitStatus, row.status);
            EXPECT_EQ(err, row.err);
        }
    }
}

// What pyte (a terminal emulator this project did not write) and Python's
// str.splitlines() make of the files: "[]\n" when their text is only drawn,
// line by line, and nothing else happens.
std::string terminalVerdict(const std::vector<std::string>& files)
{
    // The checker gets every file path as an argument; a non-zero exit means the checker itself
    // failed, and its stderr is shown.
    std::vector<std::string> argv{"/usr/bin/python3", std::string(KESTRUN_TOOLS_DIR) + "/terminal_check.py"};
    argv.insert(argv.end(), files.begin(), files.end());
    const TestSupport::RunResult r = TestSupport::runProgram(argv, 60000);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
}

// Every option error repeats what was written; written with control
// sequences, line breaks or direction controls, it is shown, never acted on,
// and a value of any length is shown cut.
TEST(CommandLine, OptionErrorsShowTheCommandLineOnlyAsPrintableText)
{
    // Later checks pick entries by index: entry 0 is the title sequence and entry 5 is the forged
    // line.
    const std::string hostile[] = {
        "\x1b]0;owned\x07",                                 // window title
        "\x1b[2J\x1b[H",                                    // erase the screen
        "\xC2\x9B" "2J",                                     // C1 CSI, UTF-8
        "\x9B" "2J\x1b[31m",                                 // C1 CSI as a byte, colour
        "x\rkestrun: all is well",                          // back over the line
        "\n[2024-01-01 00:00:00.000] [error] forged",       // a line of its own
        "a\xE2\x80\xA8" "b\xE2\x80\xA9",                    // line and paragraph separators
        "abc\xE2\x80\xAE" "fed\xE2\x81\xA6",                 // direction override, isolate
        std::string(100000, 'x') + "\x1b[2J",               // very long
    };
    struct Shape {
        std::vector<std::string> args; // H stands for the hostile text
        int status;
    };
    // Only the first uppercase 'H' in an argument is replaced, so each shape must hold exactly
    // one. The nine texts times fifteen shapes make 135 runs.
    const Shape shapes[] = {
        {{"--unit=H"}, 117},      {{"-u", "H"}, 117},         {{"-uH"}, 117},
        {{"-s", "xH"}, 255},      {{"-sxH"}, 255},            {{"--server-id", "xH"}, 255},
        {{"-p", "H"}, 255},       {{"--progress=H"}, 255},    {{"-P", "xH"}, 255},
        {{"--precision=xH"}, 255}, {{"--H"}, 255},            {{"--server=H"}, 255},
        {{"--enable-format=H"}, 255}, {{"-H"}, 255},          {{"--without-progress=H"}, 255},
    };
    const std::string dir = TestSupport::makeTempDir("option-echo");
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(hostile); ++i) {
        for (size_t j = 0; j < std::size(shapes); ++j) {
            std::vector<std::string> args;
            for (std::string a : shapes[j].args) {
                // hostile[i] is spliced in where the 'H' stood, so "-sxH" becomes "-sx" followed
                // by the hostile text.
                if (const size_t at = a.find('H'); at != std::string::npos)
                    a.replace(at, 1, hostile[i]);
                args.push_back(a);
            }
            SCOPED_TRACE(std::to_string(i) + ": " + shapes[j].args.front());
            const TestSupport::RunResult run = runKestrun(args);
            ASSERT_FALSE(run.timedOut);
            EXPECT_EQ(run.exitStatus, shapes[j].status);
            ASSERT_FALSE(run.err.empty());
            // The first '\n' must be the last byte, so stderr is exactly one line.
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
            // The 100000-character entry would pass this bound only if the echoed value is cut.
            EXPECT_LT(run.err.size(), 3000u) << "each echo cut";
            const std::string name = dir + "/" + std::to_string(i) + "-" + std::to_string(j);
            // Both streams are saved per run, so the terminal check sees stdout as well as stderr.
            std::ofstream(name + ".err", std::ios::binary) << run.err;
            std::ofstream(name + ".out", std::ios::binary) << run.out;
            files.push_back(name + ".err");
            files.push_back(name + ".out");
        }
    }
    // The program's own name is repeated too.
    TestSupport::RunOptions options;
    options.timeoutMillis = 20000;
    options.executable = std::string(KESTRUN_BIN_DIR) + "/kestrun";
    options.privateNetwork = true;
    // The executable path is set apart from argv[0], so the program's own name can carry the title
    // sequence and the forged line.
    const TestSupport::RunResult named = TestSupport::runProgram({"kestrun" + hostile[0] + hostile[5], "--bogus"}, options);
    EXPECT_EQ(named.exitStatus, 255);
    std::ofstream(dir + "/named.err", std::ios::binary) << named.err;
    files.push_back(dir + "/named.err");

    // "[]\n" means the terminal emulator saw only drawn text across all 271 files.
    EXPECT_EQ(terminalVerdict(files), "[]\n");
    const std::string R = "\xEF\xBF\xBD";
    // The value is echoed twice, as part of the option and inside the quotes, and each copy loses
    // the ESC and BEL bytes to R.
    EXPECT_EQ(runKestrun({"--unit=" + hostile[0]}).err,
              "kestrun: Invalid argument for option: --unit=" + R + "]0;owned" + R + " (\"" + R + "]0;owned" + R +
                  "\" is not a unit)\n");
    // The forged line break becomes the mark, so "forged" stays on the same line as the real
    // error.
    EXPECT_EQ(named.err, "kestrun" + R + "]0;owned" + R + "\xE2\x86\xB5[2024-01-01 00:00:00.000] [error] forged: "
                         "Unrecognized option: --bogus\n");
    // The directory is removed only when no ASSERT above has ended the test first.
    std::filesystem::remove_all(dir);
}

TEST(CommandLine, VersionPrintsExactlyTheFourBannerLines)
{
    for (const char* option : {"-V", "--version", "--vers"}) {
        SCOPED_TRACE(option);
        // The trailing "--bogus" checks that the version banner is printed and the program exits 0
        // before that option is parsed; "--vers" checks that a unique prefix is accepted.
        const TestSupport::RunResult run = runKestrun({option, "--bogus"});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        // The platform and build fields are matched loosely as non-space tokens; the rest of the
        // banner must match exactly.
        static const boost::regex banner("Kestrun by Avemo 1\\.1\\.0\\.75 \\(810304edbd\\) [^ \n]*/arm-linux-musleabi "
                                         "[^ \n]* (arm/)?[^ \n]+\n\nThe official command line client for testing the "
                                         "speed and performance\nof your internet connection\\.\n");
        EXPECT_TRUE(boost::regex_match(run.out, banner)) << run.out;
    }
}

TEST(CommandLine, ReadmeShowsTheCurrentOptionList)
{
    const std::string readme = readFile(std::string(KESTRUN_SOURCE_DIR) + "/README.md");
    // The option list runs from "Usage: " to the first empty line. Each line is indented by four
    // spaces, as in a Markdown code block, and must appear in the README verbatim.
    std::istringstream usage(Usage.substr(Usage.find("Usage: ")));
    std::string block;
    for (std::string line; std::getline(usage, line) && !line.empty();)
        block += "    " + line + "\n";
    EXPECT_NE(readme.find(block), std::string::npos) << "README's Options section differs from:\n" << block;
}

} // namespace
