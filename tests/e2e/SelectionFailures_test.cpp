// Server selection over candidates that each fail their own way: the real
// binary says, for every one of them, which server it was and why, once, at
// the level the outcome calls for, in every output format; a long list of
// dead servers does not flood the terminal.
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace E2e;

struct LogRecord {
    std::string level;
    std::string message;
};

// The log records of standard error: JSON values in the JSON formats (one a
// line, or indented over several), "[level] message" lines (time stamps
// removed) otherwise, where a line before the writer existed may stand
// among the JSON ones.
std::vector<LogRecord> logRecords(const Outcome& o)
{
    static const std::regex textRecord(R"(^\[(debug|info|warning|error)\] (.*)$)");
    std::vector<LogRecord> records;
    const std::string& text = o.err;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '{') {
            boost::json::stream_parser parser;
            boost::json::error_code ec;
            const size_t used = parser.write_some(text.data() + at, text.size() - at, ec);
            EXPECT_TRUE(!ec && parser.done()) << ec.message() << " in: " << text.substr(at, 200);
            if (ec || !parser.done())
                break;
            const boost::json::value v = parser.release();
            if (v.is_object() && v.as_object().contains("level"))
                records.push_back({boost::json::value_to<std::string>(v.at("level")),
                                   boost::json::value_to<std::string>(v.at("message"))});
            at += used;
        } else {
            const size_t end = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, end - at);
            std::smatch m;
            if (std::regex_match(line, m, textRecord))
                records.push_back({m[1].str(), m[2].str()});
            at = end;
        }
        while (at < text.size() && (text[at] == '\n' || text[at] == ' '))
            ++at;
    }
    return records;
}

// The records of one level that name the server with this id.
std::vector<std::string> namingServer(const std::vector<LogRecord>& records, const std::string& level, int id)
{
    const std::string name = "Server Selection - server " + std::to_string(id) + ",";
    std::vector<std::string> found;
    for (const LogRecord& r : records)
        if (r.level == level && r.message.rfind(name, 0) == 0)
            found.push_back(r.message);
    return found;
}

std::string listEntry(int id, const std::string& host, const std::string& name)
{
    return R"({"id":)" + std::to_string(id) + R"(,"host":")" + host + R"(","name":")" + name +
           R"(","sponsor":"Sponsor","country":"Norway"})";
}

struct Candidate {
    int id;
    std::string host;
    std::string flags; // the test server on the host's port; "-": none there
    std::string why;   // a pattern of the record's reason
};

// One way of failing per candidate: a ping never answered, reset, closed or
// refused by the server; a greeting never answered, refused, closed or
// reset; nothing listening; a name that does not resolve.
const std::vector<Candidate>& candidates()
{
    const std::string stalled = R"(Timed out after 3000 ms: nothing received \(Resource temporarily unavailable\))";
    static const std::vector<Candidate> list = {
        {21, "ts-one.kestrun.example:8081", "--stall PING", "Latency test failed: Cannot read: " + stalled},
        {22, "ts-one.kestrun.example:8082", "--reset-on PING", "Latency test failed: Cannot read: Connection reset by peer"},
        {23, "ts-one.kestrun.example:8083", "--close-on PING",
         "Latency test failed: Cannot read: Could not read bytes from result: the server closed the connection"},
        {24, "ts-one.kestrun.example:8084", "--error-reply PING",
         "Latency test failed: Protocol error: the server refused the ping: ERROR refused by configuration"},
        {25, "ts-one.kestrun.example:8085", "--stall HI",
         "Latency test failed: Hello handshake failed with the server: Cannot read from socket: " + stalled},
        {26, "ts-one.kestrun.example:8086", "--error-reply HI",
         "Latency test failed: Hello handshake failed with the server: Protocol error: Did not receive HELLO; "
         "input:[^ ]+ result:[^ ]+ key:[^ ]*: the server refused the greeting: ERROR refused by configuration"},
        {27, "ts-one.kestrun.example:8087", "--close-on HI",
         "Latency test failed: Hello handshake failed with the server: Cannot read from socket \\(0 bytes read\\): "
         "the server closed the connection"},
        {28, "ts-one.kestrun.example:8088", "--reset-on HI",
         "Latency test failed: Hello handshake failed with the server: Cannot read from socket: Connection reset by "
         "peer"},
        {29, "ts-one.kestrun.example:8090", "-", "Latency test failed: Socket could not be initialized: Connection refused"},
        {30, "nowhere.kestrun.example:8081", "-",
         "Latency test failed: Socket could not be initialized: [A-Z][a-z ]*(resolution|not known)"},
    };
    return list;
}

class SelectionFailures : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(SelectionFailures, EveryCandidateSaysWhyOnceBeforeTheRunEnds)
{
    std::string servers;
    std::vector<std::string> testServers;
    for (const Candidate& c : candidates()) {
        servers += (servers.empty() ? "[" : ",") + listEntry(c.id, c.host, "Way " + std::to_string(c.id));
        if (c.flags != "-")
            testServers.push_back(c.flags);
    }
    const Scenario s{"", 200, document(servers + "]"), "", testServers, {"-f", GetParam()}, Ca::Trusted, 2, {}, {}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut) << o.err;
    EXPECT_EQ(o.run.exitStatus, 2) << o.err << o.run.out;

    const std::vector<LogRecord> records = logRecords(o);
    for (const Candidate& c : candidates()) {
        SCOPED_TRACE(c.id);
        const std::vector<std::string> named = namingServer(records, "error", c.id);
        ASSERT_EQ(named.size(), 1u) << o.err;
        const std::regex line("Server Selection - server " + std::to_string(c.id) + ", Sponsor - Way " +
                              std::to_string(c.id) + " \\(" + c.host + "\\): " + c.why +
                              "; No HTTP URL available");
        EXPECT_TRUE(std::regex_match(named[0], line)) << named[0] << "\n" << c.why;
    }
    // Nothing else at error level but the end of the run, last: no reason is
    // said a second time without its server's name.
    std::vector<std::string> errors;
    for (const LogRecord& r : records)
        if (r.level == "error")
            errors.push_back(r.message);
    ASSERT_EQ(errors.size(), candidates().size() + 1) << o.err;
    EXPECT_EQ(errors.back(), "Server Selection - Failed to find a working test server. (NoServers)");
}

INSTANTIATE_TEST_SUITE_P(Formats, SelectionFailures, ::testing::ValuesIn(AllFormats),
                         [](const auto& info) { return formatTestName(info.param); });

// Thirteen dead servers: ten are named at error level and the rest counted
// in one line; with -vv the rest are named as well, each once.
TEST_F(NamespacedRun, ManyDeadServersAreListedBounded)
{
    std::string servers;
    for (int i = 0; i < 13; ++i)
        servers += (i ? "," : "[") + listEntry(41 + i, "ts-one.kestrun.example:" + std::to_string(8091 + i), "Dead");
    std::string doc = document(servers + "]");
    const std::string selection = R"("serverSelection":{"pingCount":3})";
    doc.replace(doc.find(selection), selection.size(), R"("serverSelection":{"pingCount":3,"serverCount":13})");
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-vv" : "default verbosity");
        std::vector<std::string> args = {"-f", "csv"};
        if (verbose)
            args.push_back("-vv");
        const Outcome o = runScenario(Scenario{"", 200, doc, "", {}, args, Ca::Trusted, 2, {}, {}});
        ASSERT_FALSE(o.run.timedOut) << o.err;
        EXPECT_EQ(o.run.exitStatus, 2) << o.err;
        const std::vector<LogRecord> records = logRecords(o);
        size_t atError = 0;
        for (int i = 0; i < 13; ++i) {
            const size_t errors = namingServer(records, "error", 41 + i).size();
            const size_t infos = namingServer(records, "info", 41 + i).size();
            atError += errors;
            EXPECT_EQ(errors + infos, i < 10 || verbose ? 1u : 0u) << 41 + i << "\n" << o.err;
            EXPECT_EQ(errors, i < 10 ? 1u : 0u) << 41 + i;
        }
        EXPECT_EQ(atError, 10u);
        size_t counted = 0;
        for (const LogRecord& r : records)
            counted += r.level == "error" && r.message == "Server Selection - 3 more servers failed as well";
        EXPECT_EQ(counted, 1u) << o.err;
    }
}

// Candidates are the first serverCount of each kind: with serverCount 2, two
// refusing servers fail the selection while a working third, and a fourth,
// were never tried. The failure says so and names them, before the run
// ends; a run that goes on says it at info level only.
TEST_F(NamespacedRun, ServersBeyondTheCandidateLimitAreNamedAsNotTried)
{
    const std::string untried = "Server Selection - 2 servers not tried (at most 2 sponsored and 2 other servers "
                                "are measured): ts-one.kestrun.example:8081, [::1]:8082";
    struct Case {
        std::string first; // the first two candidates' host
        int status;
        std::string level; // of the record that names the untried servers
    } cases[] = {
        {"ts-one.kestrun.example:8090", 2, "error"},
        {"ts-one.kestrun.example:8081", 0, "info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        std::string doc = document("[" + listEntry(61, c.first, "First") + "," + listEntry(62, c.first, "Second") +
                                   "," + listEntry(63, "ts-one.kestrun.example:8081", "Third") + "," +
                                   listEntry(64, "[::1]:8082", "Fourth") + "]");
        const std::string selection = R"("serverSelection":{"pingCount":3})";
        doc.replace(doc.find(selection), selection.size(), R"("serverSelection":{"pingCount":3,"serverCount":2})");
        const Outcome o =
            runScenario(Scenario{"", 200, doc, "", {""}, {"-f", "csv", "-vv"}, Ca::Trusted, c.status, {}, {}});
        ASSERT_FALSE(o.run.timedOut) << o.err;
        EXPECT_EQ(o.run.exitStatus, c.status) << o.err;
        const std::vector<LogRecord> records = logRecords(o);
        std::vector<std::string> found;
        for (const LogRecord& r : records)
            if (r.message.find("not tried") != std::string::npos)
                found.push_back("[" + r.level + "] " + r.message);
        EXPECT_EQ(found, std::vector<std::string>{"[" + c.level + "] " + untried}) << o.err;
        if (c.status == 2) {
            // The failure comes after the untried servers are named (a
            // stage's own records may still follow it).
            size_t named = records.size(), failed = records.size();
            for (size_t i = 0; i < records.size(); ++i) {
                if (records[i].message == untried)
                    named = i;
                if (records[i].message == "Server Selection - Failed to find a working test server. (NoServers)")
                    failed = i;
            }
            ASSERT_LT(failed, records.size()) << o.err;
            EXPECT_LT(named, failed) << o.err;
        }
    }
}

// When another server answers, the run goes on: the failed one is a warning,
// named once with its reason (shown with -v), and no error is logged.
TEST_F(NamespacedRun, FailedCandidateBesideAWorkingOneIsAWarning)
{
    std::string doc = document("[" + listEntry(31, "ts-one.kestrun.example:8081", "Good") + "," +
                               listEntry(32, "ts-one.kestrun.example:8082", "Silent") + "]");
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "default verbosity");
        std::vector<std::string> args = {"-f", "jsonl"};
        if (verbose)
            args.push_back("-v");
        const Outcome o = runScenario(Scenario{"", 200, doc, "", {"", "--stall PING"}, args, Ca::Trusted, 0, {}, {}});
        ASSERT_FALSE(o.run.timedOut) << o.err;
        EXPECT_EQ(o.run.exitStatus, 0) << o.err;
        const std::vector<LogRecord> records = logRecords(o);
        for (const LogRecord& r : records)
            EXPECT_NE(r.level, "error") << r.message;
        const std::vector<std::string> warned = namingServer(records, "warning", 32);
        ASSERT_EQ(warned.size(), verbose ? 1u : 0u) << o.err;
        if (verbose) {
            EXPECT_NE(warned[0].find("Cannot read: Timed out after 3000 ms: nothing received"), std::string::npos)
                << warned[0];
        }
        EXPECT_TRUE(namingServer(records, "warning", 31).empty());
    }
}

} // namespace
