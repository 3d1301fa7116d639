// The consent rules on their own: when an acceptance has expired, and what
// each answer at the question does. The end-to-end consent tests run the
// real program in a terminal.
#include "cli/PrivacyConsent.h"
#include "cli/settings/JSONSettingsStorage.h"
#include "cli/settings/SettingsStorage.h"
#include "common/TestCertificates.h"
#include "suite/support/LogCapture.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <climits>
#include <sstream>
#include <string>

namespace {

using namespace Avemo::CLI;

constexpr int64_t Now = 1700000000;
constexpr int64_t Day = 86400;

TEST(PrivacyConsent, ExpiryAgainstTheRecordedStamp)
{
    struct Case {
        std::string stamp; // empty: none recorded
        int days;
        bool expired;
    } cases[] = {
        {"", 30, true},
        {std::to_string(Now), 0, true},
        {std::to_string(Now - 29 * Day), 30, false},
        {std::to_string(Now - 30 * Day), 30, false},
        {std::to_string(Now - 30 * Day - 1), 30, true},
        {std::to_string(Now - 31 * Day), 30, true},
        {"abc", 30, true},
        // Stamps from a hand-edited file: the sum must not wrap around.
        {std::to_string(INT64_MAX), INT_MAX, false},
        {std::to_string(INT64_MIN), 30, true},
        {std::to_string(INT64_MAX - 10), 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp + " / " + std::to_string(c.days));
        SettingsStorage settings;
        if (!c.stamp.empty())
            settings.setString(kGdprTimeStampKey, c.stamp);
        EXPECT_EQ(gdprConsentExpired(settings, c.days, Now), c.expired);
    }
}

struct Asked {
    bool accepted;
    std::string out;
    std::string err;
};

Asked ask(const std::string& typed, bool terminal = true, bool preAccepted = false)
{
    std::istringstream in(typed);
    std::ostringstream out;
    std::ostringstream err;
    ConsentConsole console{in, out, err, terminal};
    const bool accepted = askConsent("Read %s and %n this.", kAcceptGdprOption, preAccepted, console);
    return {accepted, out.str(), err.str()};
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(PrivacyConsent, AnswersAtTheTerminal)
{
    const std::string question = "Type YES to accept";
    struct Case {
        std::string typed;
        bool accepted;
        size_t questions;
    } cases[] = {
        {"yes\n", true, 1},   {"y\n", true, 1},     {"YES\n", true, 1},  {"Yes\n", true, 1},
        {"Y\n", true, 1},     {"no\n", false, 1},   {"yess\n", false, 1}, {" yes\n", false, 1},
        {"yes \n", false, 1}, {"\n\nyes\n", true, 3}, {"\nno\n", false, 2},
        // The end of input is a refusal: nothing more can be read.
        {"", false, 1},       {"\n", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("typed: [" + c.typed + "]");
        const Asked a = ask(c.typed);
        EXPECT_EQ(a.accepted, c.accepted);
        EXPECT_EQ(count(a.out, question), c.questions) << a.out;
        const std::string rule(78, '=');
        EXPECT_EQ(a.err.rfind(rule + "\n\n    Read %s and %n this.\n\n" + rule + "\n\n", 0), 0u)
            << "the message is printed as it is, indented: " << a.err;
        // An acceptance is confirmed by the caller, once it is recorded or not.
        EXPECT_EQ(a.err.find("Notice not accepted. Exiting.") != std::string::npos, !c.accepted) << a.err;
        EXPECT_EQ(a.err.find("Continuing"), std::string::npos) << a.err;
    }
}

TEST(PrivacyConsent, WithoutQuestion)
{
    const Asked pre = ask("", true, true);
    EXPECT_TRUE(pre.accepted);
    EXPECT_TRUE(pre.out.empty()) << "no question when accepted in advance";

    const Asked hint = ask("yes\n", false);
    EXPECT_FALSE(hint.accepted) << "an answer is never read without a terminal on standard output";
    EXPECT_TRUE(hint.out.empty());
    EXPECT_NE(hint.err.find("interactively"), std::string::npos) << hint.err;
    EXPECT_EQ(hint.err.substr(hint.err.size() - 28), "\n\n    kestrun --accept-gdpr\n") << hint.err;
}

TEST(PrivacyConsent, OnlyAnAcceptanceIsRecorded)
{
    for (const bool accept : {true, false}) {
        SettingsStorage settings;
        std::istringstream in(accept ? "y\n" : "n\n");
        std::ostringstream out;
        std::ostringstream err;
        ConsentConsole console{in, out, err, true};
        const ConsentOutcome outcome = ensureGdprConsent(settings, "Notice", 30, false, console, Now);
        // The in-memory base cannot save: the acceptance is kept for this run only.
        EXPECT_EQ(outcome, accept ? ConsentOutcome::NotRecorded : ConsentOutcome::Refused);
        EXPECT_EQ(settings.getInt64(kGdprTimeStampKey, 0), accept ? Now : 0);
        if (accept) {
            EXPECT_EQ(ensureGdprConsent(settings, "Notice", 30, false, console, Now + Day),
                      ConsentOutcome::StillValid);
        }
    }
}

// "recorded" is said only when the settings file holds the acceptance; when
// it cannot (no HOME, a folder that cannot be made, a full disk) the run
// goes on with a warning, and the notice comes again next time.
TEST(PrivacyConsent, RecordedOnlyWhenSaved)
{
    const std::string home = TestSupport::makeTempDir("consent");
    std::ofstream(home + "/.config") << "a file where the folder would be";
    struct Case {
        const char* name;
        std::function<boost::shared_ptr<SettingsStorage>()> storage;
        bool recorded;
    } cases[] = {
        {"settings file",
         [&] {
             std::filesystem::remove_all(home + "/ok");
             return boost::make_shared<JSONSettingsStorage>(home + "/ok");
         },
         true},
        {"folder cannot be made", [&] { return boost::make_shared<JSONSettingsStorage>(home + "/.config/avemo"); },
         false},
        {"no folder at all", [&] { return boost::make_shared<JSONSettingsStorage>(""); }, false},
        {"in memory only", [&] { return boost::make_shared<SettingsStorage>(); }, false},
    };
    for (const Case& c : cases) {
        for (const bool preAccepted : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (preAccepted ? ", accepted in advance" : ", typed"));
            const auto settings = c.storage();
            std::istringstream in("yes\n");
            std::ostringstream out;
            std::ostringstream err;
            ConsentConsole console{in, out, err, true};
            KestrunTest::LogCapture log;
            const ConsentOutcome outcome = ensureGdprConsent(*settings, "Notice", 30, preAccepted, console, Now);
            EXPECT_EQ(outcome, c.recorded ? ConsentOutcome::Recorded : ConsentOutcome::NotRecorded);
            const std::string confirmation =
                c.recorded ? "Notice accepted and recorded. Continuing.\n\n" : "Notice accepted. Continuing.\n\n";
            ASSERT_GE(err.str().size(), confirmation.size());
            EXPECT_EQ(err.str().substr(err.str().size() - confirmation.size()), confirmation) << err.str();
            EXPECT_EQ(log->countContaining("could not be recorded"), c.recorded ? 0u : 1u);
            for (const auto& line : log->lines()) {
                if (line.message.find("could not be recorded") != std::string::npos) {
                    EXPECT_EQ(line.level, Avemo::LogWarning);
                }
            }
            // Accepted either way: this run goes on without asking again.
            EXPECT_EQ(ensureGdprConsent(*settings, "Notice", 30, false, console, Now + Day),
                      ConsentOutcome::StillValid);
        }
    }
    std::filesystem::remove_all(home);
}

// The notice comes from the configuration: its lines are kept, indented,
// its control sequences are not, and its tabs show as blanks.
TEST(PrivacyConsent, NoticeIsShownPrintable)
{
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    ConsentConsole console{in, out, err, false};
    askConsent("\x1b]0;owned\x07Keep\x1b[2J\nthis\tline", kAcceptGdprOption, false, console);
    const std::string R = "\xEF\xBF\xBD";
    EXPECT_NE(err.str().find("\n\n    " + R + "]0;owned" + R + "Keep" + R + "[2J\n    this    line\n\n"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(err.str().find('\x1b'), std::string::npos);
}

} // namespace
