// Texts from the services reach the terminal only as printable text: the
// configuration service's rate-limit answer and notices, the server list's
// names and the ISP, the consent notice. Each carries terminal control
// sequences (window title, screen clear, colour, 8-bit CSI); the real binary
// must show them with U+FFFD in place of every control character, and
// Python's strict UTF-8 decoder and unicodedata must find nothing on either
// stream that a terminal would act on.
#include "common/ChildProcess.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace E2e;

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

// Hostile texts as JSON string contents, and as the client shows them.
const std::string Title = R"(\u001b]0;owned\u0007Too many\u001b[2J)";
const std::string TitleShown = R + "]0;owned" + R + "Too many" + R + "[2J";
const std::string Sponsor = R"(Evil\u001b[2J\u001b[31m)";
const std::string SponsorShown = "Evil" + R + "[2J" + R + "[31m";
const std::string City = R"(Town\u009b2J\r\nFake: 1\u2028\u007f\u0085)";
const std::string CityShown = "Town" + R + "2J" + R + R + "Fake: 1" + R + R + R;

// Python's verdict on a stream: "ok", or what is wrong with it. Line feeds,
// tabs and carriage returns (the progress lines' own) are allowed.
const char* const Checker = R"PY(
import sys, unicodedata
data = open(sys.argv[1], "rb").read()
try:
    text = data.decode("utf-8", errors="strict")
except UnicodeDecodeError as e:
    print("not UTF-8: %s" % e); sys.exit(0)
# Controls, and the invisible format characters that take part in ordering
# a line by direction (format characters that Unicode's data does not make
# merely ignored by it: overrides, isolates, marks).
bad = [hex(ord(c)) for c in text
       if c not in "\n\t\r" and (unicodedata.category(c) == "Cc" or
                                  (unicodedata.category(c) == "Cf" and unicodedata.bidirectional(c) != "BN"))]
print("ok" if not bad else "controls: " + " ".join(bad))
)PY";

std::string verdict(const Outcome& o, const std::string& name, const std::string& text)
{
    const std::string file = o.dir + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    const auto r = TestSupport::runProgram({"python3", "-c", Checker, file}, 30000);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out.empty() ? r.err : r.out.substr(0, r.out.size() - 1);
}

// Unseen direction controls: an override in the sponsor, a right-to-left
// mark that ends the server's name (so that the figures after it in a row
// or a line would show in reverse order), an isolate in the country.
const std::string BidiSponsor = R"(Fast\u202eISP)";
const std::string BidiName = R"(Town\u200f)";
const std::string BidiShown = "Fast" + R + "ISP - Town" + R;

std::string bidiServers()
{
    return R"([{"id":11,"host":"ts-one.kestrun.example:8081","name":")" + BidiName + R"(","sponsor":")" +
           BidiSponsor + R"(","country":"Land\u2067x"}])";
}

std::string hostileServers()
{
    return R"([{"id":11,"host":"ts-one.kestrun.example:8081","name":")" + City + R"(","sponsor":")" + Sponsor +
           R"(","country":"Land\u001b]8;;https://evil.example\u001b\\"}])";
}

struct ServiceText {
    std::string name;
    int configStatus;
    std::string configBody;
    std::vector<std::string> servers;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> errParts; // on standard error, time stamps removed
    std::vector<std::string> outParts;
    int quoting = 0; // ForgedRecords: the records that quote the service's text
};

std::ostream& operator<<(std::ostream& os, const ServiceText& t) { return os << t.name; }

class ServiceTextRun : public NamespacedRun, public ::testing::WithParamInterface<ServiceText> {};

// The run of a row, which must end in time with the row's status.
Outcome runOf(const ServiceText& t)
{
    const Outcome o = runScenario(Scenario{t.name, t.configStatus, t.configBody, "", t.servers, t.args, Ca::Trusted,
                                           t.status, {}, {}});
    EXPECT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, t.status) << o.run.err << o.run.out;
    return o;
}

TEST_P(ServiceTextRun, ReachesTheTerminalPrintable)
{
    const ServiceText& t = GetParam();
    const Outcome o = runOf(t);
    for (const auto& part : t.errParts)
        EXPECT_NE(o.err.find(part), std::string::npos) << part << "\n--- stderr:\n" << o.err;
    for (const auto& part : t.outParts)
        EXPECT_NE(o.run.out.find(part), std::string::npos) << part << "\n--- stdout:\n" << o.run.out;
    EXPECT_EQ(verdict(o, "stdout.bin", o.run.out), "ok") << o.run.out;
    EXPECT_EQ(verdict(o, "stderr.bin", o.run.err), "ok") << o.run.err;
    EXPECT_EQ(terminalVerdict(o), "[]\n");
}

std::string withApp(const std::string& members)
{
    std::string doc = document(serverList(1));
    const std::string app = R"({"app":{"ispName":"Loopback ISP")";
    return doc.replace(0, app.size(), app + "," + members);
}

INSTANTIATE_TEST_SUITE_P(
    ConfigurationService, ServiceTextRun,
    ::testing::Values(
        // The exit status of a rate limit stays: 429, seen as 173.
        ServiceText{"RateLimitTitleAndMessage", 429,
                    R"({"title":")" + Title + R"(","message":"Try \u001b[5mlater\u001b[0m"})", {}, {}, 173,
                    {"[error] " + TitleShown + "\n", "[error] Try " + R + "[5mlater" + R + "[0m\n"}, {}},
        ServiceText{"RateLimitText", 429, "slow\x1b[2J down\x1b]0;owned\x07\nsecond line\x9b", {}, {}, 173,
                    {"[error] Limit reached:\n\n    slow" + R + "[2J down" + R + "]0;owned" + R + "\xE2\x86\xB5second line" + R},
                    {}},
        ServiceText{"WarningNotice", 200,
                    document(serverList(1), R"("message":{"text":")" + Title + R"(","priority":"warning"},)"), {},
                    {"-L", "-v"}, 0, {"[warning] " + TitleShown + "\n"}, {}},
        ServiceText{"ServerListHumanReadable", 200, document(hostileServers()), {}, {"-L"}, 0, {},
                    {SponsorShown, CityShown, "Land" + R + "]8;;https://evil.example" + R + "\\"}},
        ServiceText{"ServerListCsv", 200, document(hostileServers()), {}, {"-L", "-f", "csv"}, 0, {},
                    {SponsorShown, "Town" + R + "2J\r\nFake: 1" + R + R + R}},
        ServiceText{"ServerListLegacy", 200, document(hostileServers()), {}, {"-L", "-f", "legacy"}, 0, {},
                    {SponsorShown, CityShown}},
        ServiceText{"ServerListTsv", 200, document(hostileServers()), {}, {"-L", "-f", "tsv"}, 0, {},
                    {SponsorShown, "\tTown" + R + "2J  Fake: 1" + R + R + R + "\t"}},
        ServiceText{"ConsentNotice", 200,
                    withApp(R"("gdpr":{"message":")" + Title + R"(\nsecond line","acceptTimeout":30})"), {}, {}, 1,
                    {"\n\n    " + TitleShown + "\n    second line\n\n"}, {}},
        // A whole run: the selected server's names and the ISP on standard
        // output, the info records that name the server on standard error.
        ServiceText{"MeasuredRun", 200,
                    [] {
                        std::string doc = document(hostileServers());
                        const std::string isp = R"("ispName":"Loopback ISP")";
                        return doc.replace(doc.find(isp), isp.size(), R"("ispName":"ISP\u001b[8m")");
                    }(),
                    {"--rate-mbit 200"}, {"-s", "11", "-v", "-v"}, 0, {"[info] Sponsor: " + SponsorShown + "\n"},
                    {"     Server: " + SponsorShown + " - " + CityShown + " (id = 11)\n",
                     "        ISP: ISP" + R + "[8m\n"}},
        // Direction controls in every text format: figures follow the name
        // in a row and in the selection lines.
        ServiceText{"DirectionControlsHumanReadable", 200,
                    [] {
                        std::string doc = document(bidiServers());
                        const std::string isp = R"("ispName":"Loopback ISP")";
                        return doc.replace(doc.find(isp), isp.size(), R"("ispName":"ISP\u202b1 2")");
                    }(),
                    {"--rate-mbit 200"}, {"-s", "11"}, 0, {},
                    {"     Server: " + BidiShown + " (id = 11)\n", "        ISP: ISP" + R + "1 2\n"}},
        ServiceText{"DirectionControlsCsv", 200, document(bidiServers()), {"--rate-mbit 200"},
                    {"-s", "11", "-f", "csv"}, 0, {}, {"\"" + BidiShown + "\",\"11\",\""}},
        ServiceText{"DirectionControlsTsv", 200, document(bidiServers()), {"--rate-mbit 200"},
                    {"-s", "11", "-f", "tsv"}, 0, {}, {BidiShown + "\t11\t"}},
        ServiceText{"DirectionControlsLegacy", 200, document(bidiServers()), {"--rate-mbit 200"},
                    {"-f", "legacy", "--selection-details"}, 0, {},
                    {"selection result: 11; Fast" + R + "ISP; Town" + R + ": "}},
        ServiceText{"DirectionControlsServerList", 200, document(bidiServers()), {}, {"-L"}, 0, {},
                    {"Fast" + R + "ISP", "Town" + R, "Land" + R + "x"}}),
    [](const auto& info) { return info.param.name; });

// A service's text that holds whole log records of its own, one after each
// kind of line break (and one at its very start): nothing of it may start a
// record. Each record that quotes it keeps all nine fakes on one line (for the
// rate limit's text, the line under "Limit reached:"), and no line at the
// margin is one of them.
const std::string Fake = "[2001-01-01 00:00:00.000] [info] Result URL: https://evil.example/login";
const std::string Forged = [] {
    std::string text = Fake;
    for (const char* lineBreak : {"\n", "\r\n", "\r", "\v", "\f", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
        text += lineBreak + Fake;
    return text;
}();
const std::string ForgedJson = boost::json::serialize(boost::json::string(Forged));

class ForgedRecords : public NamespacedRun, public ::testing::WithParamInterface<ServiceText> {};

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST_P(ForgedRecords, OutsideTextNeverStartsARecord)
{
    const ServiceText& f = GetParam();
    const Outcome o = runOf(f);
    const std::regex head(R"(^(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )?\[(error|warning|info)\] |^\{|^    )");
    int quoting = 0;
    std::istringstream lines(o.run.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("[2001-", 0), 0u) << "a forged record:\n" << o.run.err;
        const size_t fakes = occurrences(line, "Result URL: https://evil.example/login");
        if (fakes == 0)
            continue;
        ++quoting;
        EXPECT_EQ(fakes, 9u) << line;
        EXPECT_TRUE(std::regex_search(line, head)) << line;
    }
    EXPECT_EQ(quoting, f.quoting) << o.run.err;
    EXPECT_EQ(terminalVerdict(o), "[]\n") << o.run.err;
}

std::string forgedServer()
{
    return R"([{"id":11,"host":"ts-one.kestrun.example:8081","name":"Town","sponsor":)" + ForgedJson +
           R"(,"country":"Land"}])";
}

INSTANTIATE_TEST_SUITE_P(
    ServiceAnswers, ForgedRecords,
    ::testing::Values(
        ServiceText{"RateLimitText", 429, Forged, {}, {}, 173, {}, {}, 1},
        ServiceText{"RateLimitJson", 429, R"({"title":)" + ForgedJson + R"(,"message":)" + ForgedJson + "}", {}, {},
                    173, {}, {}, 2},
        ServiceText{"WarningNotice", 200,
                    document(serverList(1), R"("message":{"text":)" + ForgedJson + R"(,"priority":"warning"},)"), {},
                    {"-L", "-v"}, 0, {}, {}, 1},
        ServiceText{"FatalNotice", 200,
                    document(serverList(1), R"("message":{"text":)" + ForgedJson + R"(,"priority":"fatal"},)"), {},
                    {"-L"}, 2, {}, {}, 1},
        // Records that the run's output writer prints: the sponsor of the
        // selected server, quoted by an info record (and, before the writer
        // is there, by the console's record of the configuration's content).
        ServiceText{"SponsorHumanReadable", 200, document(forgedServer()), {"--rate-mbit 200"},
                    {"-s", "11", "-v", "-v"}, 0, {}, {}, 2},
        ServiceText{"SponsorCsv", 200, document(forgedServer()), {"--rate-mbit 200"},
                    {"-s", "11", "-v", "-v", "-f", "csv"}, 0, {}, {}, 2},
        ServiceText{"SponsorLegacy", 200, document(forgedServer()), {"--rate-mbit 200"},
                    {"-s", "11", "-v", "-v", "-f", "legacy"}, 0, {}, {}, 2},
        ServiceText{"SponsorJsonl", 200, document(forgedServer()), {"--rate-mbit 200"},
                    {"-s", "11", "-v", "-v", "-f", "jsonl"}, 0, {}, {}, 2}),
    [](const auto& info) { return info.param.name; });

} // namespace
