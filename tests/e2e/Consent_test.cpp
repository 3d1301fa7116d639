// The privacy consent through the real binary: in a real terminal (tmux,
// answered with send-keys), and without one. The acceptance is kept in
// HOME/.config/avemo/kestrun-cli.json, HOME being the world's DIR/home.
#include "common/ChildProcess.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using namespace E2e;

const std::string Notice = "Your results are kept for 30 days. 100% of them %s.";
const std::string Question = "Type YES to accept";
const std::string SettingsFile = "home/.config/avemo/kestrun-cli.json";
const std::string NoServer = "Failed to find a working test server.";

// A configuration asking for the consent; timeout in days.
std::string consentDocument(int timeout)
{
    std::string doc = document(serverList(1));
    const std::string app = R"({"app":{"ispName":"Loopback ISP")";
    return doc.replace(0, app.size(),
                       app + R"(,"gdpr":{"message":")" + Notice + R"(","acceptTimeout":)" + std::to_string(timeout) +
                           "}");
}

std::string settingsWithStamp(std::int64_t stamp)
{
    return R"({"Settings":{"GDPRTimeStamp":)" + std::to_string(stamp) + "}}";
}

std::optional<std::int64_t> recordedStamp(const Outcome& o)
{
    std::ifstream in(o.dir + "/" + SettingsFile);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str()).at("Settings").at("GDPRTimeStamp").as_int64();
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Without a terminal. No test server runs unless the case needs a whole run,
// so a run that got past the consent ends at server selection (status 2).
TEST_F(NamespacedRun, ConsentWithoutATerminal)
{
    const std::int64_t now = std::time(nullptr);
    const std::int64_t day = 86400;
    struct Case {
        std::string name;
        int timeout;
        std::string settings; // the settings file before the run; empty: none
        std::vector<std::string> args;
        std::vector<std::string> servers;
        int status;
        bool noticeShown;
        bool recordsNow; // the stamp is this run's time afterwards
    } cases[] = {
        {"hint", 30, "", {}, {}, 1, true, false},
        {"accepted in advance", 30, "", {"--accept-gdpr", "-s", "11", "-f", "json"}, {"--rate-mbit 200"}, 0, true,
         true},
        {"accepted 29 days ago", 30, settingsWithStamp(now - 29 * day), {}, {}, 2, false, false},
        {"accepted 31 days ago", 30, settingsWithStamp(now - 31 * day), {}, {}, 1, true, false},
        {"timeout 0", 0, "", {}, {}, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s{"", 200, consentDocument(c.timeout), "", c.servers, c.args, Ca::Trusted, c.status, {}, {}};
        if (!c.settings.empty())
            s.files[SettingsFile] = c.settings;
        const std::int64_t before = std::time(nullptr);
        const Outcome o = runScenario(s);
        const std::int64_t after = std::time(nullptr);
        ASSERT_FALSE(o.run.timedOut);
        EXPECT_EQ(o.run.exitStatus, c.status) << o.run.err << o.run.out;
        EXPECT_EQ(o.run.err.find(Notice) != std::string::npos, c.noticeShown) << o.run.err;
        EXPECT_EQ(o.run.out.find(Notice), std::string::npos) << "the notice goes to standard error";
        EXPECT_EQ(o.run.out.find(Question), std::string::npos) << "nothing is asked without a terminal";
        if (c.status == 1) {
            EXPECT_NE(o.run.err.find("\n\n    kestrun --accept-gdpr\n"), std::string::npos) << o.run.err;
        }
        if (c.status == 2) {
            EXPECT_NE(o.err.find(NoServer), std::string::npos) << "the run went on past the consent: " << o.err;
        }
        const auto stamp = recordedStamp(o);
        if (c.recordsNow) {
            ASSERT_TRUE(stamp);
            EXPECT_GE(*stamp, before);
            EXPECT_LE(*stamp, after);
            EXPECT_EQ(o.result().at("result").at("persisted"), false) << "no saving service answers here";
        } else if (c.settings.empty()) {
            EXPECT_FALSE(stamp) << "nothing is recorded";
        } else {
            EXPECT_EQ(stamp, boost::json::parse(c.settings).at("Settings").at("GDPRTimeStamp").as_int64());
        }
    }
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A settings file that is valid JSON of a shape the client never writes: the
// notice is shown, an acceptance replaces the file with a good one, and the
// next run without a terminal goes on without asking.
TEST_F(NamespacedRun, WrongShapeSettingsFileIsReplacedOnAcceptance)
{
    const std::string shapes[] = {R"({"Settings":"text"})", R"({"Settings":{"GDPRTimeStamp":{"nested":1}}})",
                                  R"([1,2])", R"("text")"};
    for (const std::string& shape : shapes) {
        SCOPED_TRACE(shape);
        Scenario s{"", 200, consentDocument(30), "", {}, {"--accept-gdpr"}, Ca::Trusted, 2, {}, {}};
        s.files[SettingsFile] = shape;
        const std::int64_t before = std::time(nullptr);
        const Outcome accepted = runScenario(s);
        const std::int64_t after = std::time(nullptr);
        ASSERT_FALSE(accepted.run.timedOut);
        EXPECT_EQ(accepted.run.exitStatus, 2) << accepted.run.err;
        EXPECT_NE(accepted.run.err.find(Notice), std::string::npos) << accepted.run.err;
        EXPECT_NE(accepted.run.err.find("Notice accepted and recorded. Continuing.\n"), std::string::npos)
            << accepted.run.err;
        const auto stamp = recordedStamp(accepted);
        ASSERT_TRUE(stamp);
        EXPECT_GE(*stamp, before);
        EXPECT_LE(*stamp, after);

        Scenario next{"", 200, consentDocument(30), "", {}, {}, Ca::Trusted, 2, {}, {}};
        next.files[SettingsFile] = fileText(accepted.dir + "/" + SettingsFile);
        const Outcome o = runScenario(next);
        ASSERT_FALSE(o.run.timedOut);
        EXPECT_EQ(o.run.exitStatus, 2) << "the consent was remembered: " << o.run.err;
        EXPECT_EQ(o.run.err.find(Notice), std::string::npos) << o.run.err;
        EXPECT_NE(o.err.find(NoServer), std::string::npos) << o.err;
    }
}

// When the acceptance cannot be written (here ".config" in HOME is a file),
// the run goes on, but does not claim it was recorded, and says why.
TEST_F(NamespacedRun, AcceptanceThatCannotBeRecordedIsNotCalledRecorded)
{
    Scenario s{"", 200, consentDocument(30), "", {}, {"--accept-gdpr", "-v"}, Ca::Trusted, 2, {}, {}};
    s.files["home/.config"] = "a file where the settings folder would be";
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, 2) << o.run.err;
    EXPECT_NE(o.run.err.find("\nNotice accepted. Continuing.\n"), std::string::npos) << o.run.err;
    EXPECT_EQ(o.run.err.find("recorded. Continuing"), std::string::npos) << o.run.err;
    EXPECT_NE(o.err.find("[error] Failed to save settings: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("[warning] The acceptance could not be recorded: the notice will be shown again next time."),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(NoServer), std::string::npos) << "the run went on: " << o.err;
}

// The real program in a real terminal: the screen once the run has ended,
// the exit status and the settings file.
struct TerminalRun {
    std::string screen;
    Outcome outcome;
};

// Each step is a line typed and sent with Enter, or "C-d". The next step is
// typed once the question has been asked as often as steps were sent.
TerminalRun runInTerminal(const std::vector<std::string>& steps, bool stdoutToFile = false)
{
    TerminalRun t;
    const Scenario s{"", 200, consentDocument(30), "", {}, {}, Ca::Trusted, 0, {}, {}};
    std::string command;
    for (const std::string& arg : prepareScenario(s, t.outcome))
        command += "'" + arg + "' ";
    if (stdoutToFile)
        command += ">" + t.outcome.dir + "/stdout.txt ";
    command += "; echo EXIT=$?; sleep 120";
    std::ofstream(t.outcome.dir + "/terminal.sh") << command << "\n";

    static int sessions = 0;
    const std::string tmux = "tmux -L kestrun-consent-" + std::to_string(getpid()) + "-" +
                             std::to_string(++sessions) + " ";
    const auto capture = [&] { return TestSupport::runProgram({"bash", "-c", tmux + "capture-pane -p"}, 10000).out; };
    const auto waitFor = [&](const std::string& part, size_t times) {
        for (int i = 0; i < 300 && count(t.screen, part) < times && t.screen.find("EXIT=") == std::string::npos; ++i) {
            usleep(100000);
            t.screen = capture();
        }
    };
    if (std::system((tmux + "new-session -d -x 120 -y 40 'bash " + t.outcome.dir + "/terminal.sh'").c_str()) != 0)
        return t;
    size_t asked = 0;
    for (const std::string& step : steps) {
        waitFor(Question, ++asked);
        if (step == "C-d")
            std::system((tmux + "send-keys C-d").c_str());
        else
            std::system((tmux + "send-keys -l '" + step + "' \\; send-keys Enter").c_str());
    }
    waitFor("EXIT=", 1);
    std::system((tmux + "kill-server >/dev/null 2>&1").c_str());
    return t;
}

TEST_F(NamespacedRun, ConsentAtTheTerminal)
{
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    struct Case {
        std::vector<std::string> steps;
        bool accepted;
        size_t questions;
    } cases[] = {
        {{"yes"}, true, 1},  {{"y"}, true, 1},     {{"YES"}, true, 1},    {{"no"}, false, 1},
        {{"yess"}, false, 1}, {{" yes"}, false, 1}, {{"", "yes"}, true, 2}, {{"C-d"}, false, 1},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& step : c.steps)
            name += "[" + step + "]";
        SCOPED_TRACE(name);
        const std::int64_t before = std::time(nullptr);
        const TerminalRun t = runInTerminal(c.steps);
        const std::int64_t after = std::time(nullptr);
        const std::string& screen = t.screen;
        ASSERT_NE(screen.find("EXIT="), std::string::npos) << "the run did not end:\n" << screen;
        EXPECT_NE(screen.find(Notice), std::string::npos) << screen;
        EXPECT_EQ(count(screen, Question), c.questions) << screen;
        const auto stamp = recordedStamp(t.outcome);
        if (c.accepted) {
            // No test server runs: an accepted run ends at server selection.
            EXPECT_NE(screen.find("EXIT=2"), std::string::npos) << screen;
            EXPECT_NE(screen.find(NoServer), std::string::npos) << screen;
            ASSERT_TRUE(stamp) << screen;
            EXPECT_GE(*stamp, before);
            EXPECT_LE(*stamp, after);
        } else {
            EXPECT_NE(screen.find("EXIT=1"), std::string::npos) << screen;
            EXPECT_NE(screen.find("Notice not accepted. Exiting."), std::string::npos) << screen;
            EXPECT_FALSE(stamp) << screen;
        }
    }
}

// Standard input is the terminal, but standard output is a file: there is
// no one to ask, so the hint is shown.
TEST_F(NamespacedRun, ConsentWithStandardOutputInAFile)
{
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    const TerminalRun t = runInTerminal({}, true);
    EXPECT_NE(t.screen.find("EXIT=1"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find(Notice), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("    kestrun --accept-gdpr"), std::string::npos) << t.screen;
    std::ifstream out(t.outcome.dir + "/stdout.txt");
    std::stringstream text;
    text << out.rdbuf();
    EXPECT_EQ(text.str().find(Question), std::string::npos) << text.str();
    EXPECT_FALSE(recordedStamp(t.outcome));
}

// A notice that holds log records of its own: at its start, after every kind
// of line break, after a row's worth of letters or of wide characters (where
// an 80-column terminal would wrap the line to its margin) and as a JSON
// log event. Shown on an 80-column terminal (pyte), standard error has no
// row that begins with any of them: each of the notice's rows is indented,
// in every output format.
const std::string Fake = "[2026-12-13 08:00:00.000] [info] Result URL: https://evil.example/login";
const std::string FakeEvent =
    R"({"type":"log","timestamp":"2026-12-13T08:00:00Z","message":"Result URL: https://evil.example/login","level":"info"})";

std::string forgingNotice()
{
    std::string text = Fake;
    for (const char* lineBreak : {"\n", "\r\n", "\r", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
        text += lineBreak + Fake;
    std::string wide;
    for (int i = 0; i < 40; ++i)
        wide += "\xe6\x9d\xb1"; // two columns each
    return text + "\n" + std::string(80, 'x') + Fake + "\n" + wide + Fake + "\n" + FakeEvent + "\n\nLast paragraph.";
}

// The rows of an 80-column terminal that show the fake's link without a
// blank before them, as a JSON list.
const char* const MarginRows = R"PY(
import json, sys
import pyte
text = open(sys.argv[1], encoding="utf-8").read()
screen = pyte.Screen(80, 4 * text.count("\n") + 20)
# The terminal's line discipline turns each line feed into CR LF.
pyte.Stream(screen).feed(text.replace("\n", "\r\n"))
print(json.dumps([row.rstrip() for row in screen.display if "evil.example" in row and not row.startswith(" ")]))
)PY";

class ForgingNotice : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(ForgingNotice, NoRowOfItPassesForARecord)
{
    const std::string& format = GetParam();
    std::string doc = document(serverList(1));
    const std::string app = R"({"app":{"ispName":"Loopback ISP")";
    doc.replace(0, app.size(),
                app + R"(,"gdpr":{"message":)" + boost::json::serialize(boost::json::string(forgingNotice())) +
                    R"(,"acceptTimeout":30})");
    // Warnings shown; the info record that quotes the whole configuration
    // (-v -v) is one line, which the terminal wraps.
    std::vector<std::string> args{"-v"};
    if (!format.empty())
        args.insert(args.end(), {"-f", format});
    const Outcome o = runScenario(Scenario{"", 200, doc, "", {}, args, Ca::Trusted, 1, {}, {}});
    ASSERT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, 1) << o.run.err;
    EXPECT_NE(o.run.err.find("\n\n    kestrun --accept-gdpr\n"), std::string::npos) << o.run.err;
    EXPECT_NE(o.run.err.find("    Last paragraph.\n"), std::string::npos) << o.run.err;
    EXPECT_EQ(terminalVerdict(o), "[]\n") << o.run.err;
    const auto r = TestSupport::runProgram({"/usr/bin/python3", "-c", MarginRows, o.dir + "/stderr"}, 30000);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n") << o.run.err;
    EXPECT_EQ(count(o.run.err, "evil.example"), 12u) << "every fake is shown: " << o.run.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, ForgingNotice,
                         ::testing::Values("", "json", "jsonl", "json-pretty", "csv", "tsv", "legacy"),
                         [](const auto& info) {
                             std::string n = info.param.empty() ? "humanreadable" : info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

} // namespace
