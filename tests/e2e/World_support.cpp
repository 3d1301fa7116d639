/*
 * Builds and runs the end-to-end worlds declared in World.h. serverList and document build the
 * configuration JSON by string concatenation. prepareScenario writes a scenario's configuration
 * body, HTTPS routes, test-server flags, fallback settings and extra files into a fresh temporary
 * folder, sets the environment, and returns the launcher's command line: the folder, then kestrun
 * and its arguments. runScenario, runWrapped and runMeasured all go through prepareScenario, run
 * the child under a time limit and strip log time stamps from standard error. Outcome's readers
 * then look back into that same folder for per-port server logs, the saved nftables ruleset and
 * ping's output.
 */
#include "e2e/World.h"

#include "common/DelayLine.h"
#include "common/TestCertificates.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace E2e {

const std::string Kestrun = std::string(KESTRUN_BIN_DIR) + "/kestrun";
const std::string Launcher = std::string(KESTRUN_SOURCE_DIR) + "/tests/e2e/in_namespace";

const std::vector<std::string> AllFormats = {"human-readable", "csv", "tsv", "legacy", "json", "jsonl", "json-pretty"};

std::string formatTestName(const std::string& format)
{
    // "human-readable" is special-cased to camel case; other names only lose their hyphens, so
    // "json-pretty" becomes "jsonpretty".
    std::string name = format == "human-readable" ? "humanReadable" : format;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

std::string serverList(int count)
{
    // Server i gets id 11+i, port 8081+i and the i-th name and city, so serverList(3) gives ids
    // 11..13 on ports 8081..8083; the tables hold three entries, which bounds count.
    static const char* names[] = {"one", "two", "three"};
    static const char* cities[] = {"Oslo", "Bergen", "Tromso"};
    std::string list = "[";
    for (int i = 0; i < count; ++i) {
        // The comma goes only between entries, so a count of 0 yields "[]".
        if (i)
            list += ",";
        list += R"({"id":)" + std::to_string(11 + i) + R"(,"host":"ts-)" + names[i] + ".kestrun.example:" +
                std::to_string(8081 + i) + R"(","name":")" + cities[i] + R"(","sponsor":"Sponsor )" + names[i] +
                R"(","country":"Norway"})";
    }
    return list + "]";
}

std::string document(const std::string& servers, const std::string& extra)
{
    // extra lands right after the "app" member and before "suite", so it must end in a comma for
    // the object to stay valid; the testStage object is what lossDocument and other tests search
    // for and splice into.
    return R"({"app":{"ispName":"Loopback ISP"},)" + extra +
           R"("suite":{"global":{"engine":{"testDurationSeconds":3,"minTestDurationSeconds":2,"threadCount":2}},)"
           R"("testStage":{"latency":{"pingCount":5},"serverSelection":{"pingCount":3}}},)"
           R"("servers":)" +
           servers + "}";
}

std::string lossDocument()
{
    std::string body = document(serverList(1));
    const std::string anchor = R"("serverSelection":{"pingCount":3})";
    const std::size_t at = body.find(anchor);
    EXPECT_NE(at, std::string::npos);
    // The anchor ends at serverSelection's closing brace inside testStage, so the new member
    // follows it as a sibling and needs the leading comma.
    body.insert(at + anchor.size(), R"(,"packetLoss":{"pingCount":500,"packetLossDelayMicroseconds":2000})");
    return body;
}

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

// One JSON object per non-empty line; a missing file gives an empty vector, while a line that is
// not a JSON object throws from parse or as_object.
std::vector<boost::json::object> Outcome::log(const std::string& file) const
{
    std::vector<boost::json::object> records;
    std::ifstream in(dir + "/" + file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            records.push_back(boost::json::parse(line).as_object());
    return records;
}

std::vector<boost::json::object> Outcome::connections(int port) const
{
    std::vector<boost::json::object> found;
    // Each test server logs to ts-PORT.log; only its tcp "connection" events are kept.
    for (auto& r : log("ts-" + std::to_string(port) + ".log"))
        if (r.at("event") == "connection" && r.at("kind") == "tcp")
            found.push_back(r);
    return found;
}

// Sums key over those connections, e.g. three connections of 100, 200 and 300 bytes give 600; no
// connections give 0, and a connection lacking key throws from at().
std::int64_t Outcome::total(int port, const char* key) const
{
    std::int64_t sum = 0;
    for (auto& c : connections(port))
        sum += c.at(key).to_number<std::int64_t>();
    return sum;
}

boost::json::object Outcome::result() const
{
    // The first line holding the compact marker wins, as in json and jsonl output; only when none
    // matches is the whole output parsed as one document.
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"type\":\"result\"") != std::string::npos)
            return boost::json::parse(line).as_object();
    return boost::json::parse(run.out).as_object(); // json-pretty: one indented document
}

std::int64_t Outcome::nftCounted(const std::string& comment) const
{
    std::ifstream in(dir + "/nftables.json");
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code error;
    // Parsing with an error code makes a missing or malformed file return -1 instead of throwing.
    const boost::json::value ruleset = boost::json::parse(text.str(), error);
    if (error || !ruleset.is_object() || !ruleset.as_object().contains("nftables"))
        return -1;
    for (const auto& entry : ruleset.at("nftables").as_array()) {
        const auto* rule = entry.as_object().if_contains("rule");
        // A rule with the right comment but no counter expression is passed over and the search
        // goes on to later rules.
        if (!rule || !rule->as_object().contains("comment") || rule->at("comment") != comment.c_str())
            continue;
        for (const auto& expr : rule->at("expr").as_array())
            if (expr.as_object().contains("counter"))
                return expr.at("counter").at("packets").to_number<std::int64_t>();
    }
    return -1;
}

bool namespacesAvailable()
{
    // Probed once per process: unshare must make net, mount, uts and pid namespaces and run true
    // within 10 s.
    static const bool available =
        TestSupport::runProgram({"unshare", "--net", "--mount", "--uts", "--pid", "--fork", "true"}, 10000).exitStatus == 0;
    return available;
}

std::string terminalVerdict(const Outcome& o)
{
    // Binary mode keeps the bytes exactly as captured for the checker; a nonzero exit fails the
    // test, but its output is still returned.
    std::ofstream(o.dir + "/stdout", std::ios::binary) << o.run.out;
    std::ofstream(o.dir + "/stderr", std::ios::binary) << o.run.err;
    // Debian's own interpreter, for which Debian's pyte is installed.
    const auto r = TestSupport::runProgram({"/usr/bin/python3", std::string(KESTRUN_TOOLS_DIR) + "/terminal_check.py",
                                            o.dir + "/stdout", o.dir + "/stderr"},
                                           30000);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
}

std::string withoutTimestamps(const std::string& text)
{
    // Multiline makes ^ match at each line start, so every line's leading bracketed date, time
    // with fractional seconds and following space is removed; lines of any other shape stay as
    // they are.
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+\] )", std::regex::multiline);
    return std::regex_replace(text, stamp, "");
}

std::string warningsBesideTheUploadFigure(const Outcome& o)
{
    std::istringstream lines(o.err);
    std::string warnings;
    for (std::string line; std::getline(lines, line);) {
        // Each kept line gets its newline back; the result is empty when no warning remains.
        if (line.find(R"("level":"warning")") != std::string::npos &&
            line.find("; the upload is measured by the client") == std::string::npos)
            warnings += line + "\n";
    }
    return warnings;
}

std::vector<std::string> prepareScenario(const Scenario& s, Outcome& o)
{
    const auto& certs = TestSupport::testCertificates();
    o.dir = TestSupport::makeTempDir("e2e");
    std::filesystem::create_directories(o.dir + "/work");

    std::string body = s.configBody;
    if (!body.empty() && body[0] == '@') {
        // A valid document padded with blanks to the exact size asked for.
        const std::size_t size = std::stoul(body.substr(1));
        body = document(serverList(1));
        body.insert(body.size() - 1, std::string(size - body.size(), ' '));
    }
    std::ofstream(o.dir + "/config.body") << body;
    boost::json::object route{{"status", s.configStatus}, {"body_file", o.dir + "/config.body"}};
    boost::json::object routes{{"/api/cli/config", route}};
    // Added after the default route, so an entry for "/api/cli/config" replaces it.
    for (const auto& [path, extra] : s.routes)
        routes[path] = extra;
    std::ofstream(o.dir + "/scenario.json") << boost::json::serialize(boost::json::object{{"routes", routes}});
    {
        std::ofstream servers(o.dir + "/servers");
        for (std::size_t i = 0; i < s.servers.size(); ++i)
            servers << 8081 + i << " " << s.servers[i] << "\n";
    }
    if (!s.fallback.empty())
        std::ofstream(o.dir + "/work/settings.json") << s.fallback;
    for (const auto& [name, content] : s.files) {
        const std::filesystem::path file = std::filesystem::path(o.dir) / name;
        // Names may reach into subfolders, which are made first.
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << content;
    }

    // setenv with overwrite changes this process's environment, so every later child, not just
    // this run, inherits these values.
    setenv("KESTRUN_BIN_DIR", KESTRUN_BIN_DIR, 1);
    setenv("KESTRUN_TOOLS_DIR", KESTRUN_TOOLS_DIR, 1);
    setenv("E2E_CERT", certs.serverCert.c_str(), 1);
    setenv("E2E_KEY", certs.serverKey.c_str(), 1);

    std::vector<std::string> argv{Launcher, o.dir, Kestrun};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    // The CA flag always comes last, after the scenario's own arguments; Ca::Trusted picks caCert,
    // otherwise otherCaCert.
    argv.push_back("--ca-certificate=" + (s.ca == Ca::Trusted ? certs.caCert : certs.otherCaCert));
    return argv;
}

Outcome runScenario(const Scenario& s)
{
    Outcome o;
    const std::vector<std::string> argv = prepareScenario(s, o);
    // Generous: the client may wait up to five seconds at the start of a
    // quarter hour before asking for its configuration.
    o.run = TestSupport::runProgram(argv, 90000);
    o.err = withoutTimestamps(o.run.err);
    return o;
}

Outcome runWrapped(const Scenario& s, const Wrapper& wrapper)
{
    Outcome o;
    std::vector<std::string> argv = prepareScenario(s, o);
    const std::vector<std::string> front = wrapper(o.dir);
    // Inserting at position 2 puts the wrapper's words after the launcher and folder but before
    // kestrun, so the wrapper receives kestrun and its arguments.
    argv.insert(argv.begin() + 2, front.begin(), front.end());
    o.run = TestSupport::runProgram(argv, 120000);
    o.err = withoutTimestamps(o.run.err);
    EXPECT_FALSE(o.run.timedOut);
    return o;
}

std::pair<Outcome, long> runMeasured(const Scenario& s)
{
    const Outcome o = runWrapped(s, [](const std::string& dir) {
        return std::vector<std::string>{"python3", std::string(KESTRUN_TOOLS_DIR) + "/peak_rss.py", dir + "/rss"};
    });
    std::ifstream in(o.dir + "/rss");
    long kib = 0;
    in >> kib;
    return {o, kib};
}

Wrapper shellWrapper(const std::string& script)
{
    // The script is captured by value; with bash -c the first word after the script becomes $0, so
    // dir is $0 and the wrapped command line becomes "$@".
    return [=](const std::string& dir) { return std::vector<std::string>{"bash", "-c", script, dir}; };
}

void NamespacedRun::SetUp()
{
    if (!namespacesAvailable())
        GTEST_SKIP() << "private namespaces cannot be made here";
    // An empty certificate folder is a fatal failure rather than a skip.
    ASSERT_FALSE(TestSupport::testCertificates().dir.empty());
}

void DelayLineRun::SetUp()
{
    NamespacedRun::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the skip must be checked
    // here before probing further.
    if (IsSkipped())
        return;
    // The delay line is probed once per process; the probe object is discarded.
    static const bool available = TestSupport::DelayLine(1).ready();
    if (!available)
        GTEST_SKIP() << "no delay line can be made here";
}

PingSummary pingSummary(const Outcome& o)
{
    std::ifstream in(o.dir + "/ping.txt");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const std::regex summary(R"(rtt min/avg/max/mdev = ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms)");
    std::smatch m;
    PingSummary ping;
    // Without a summary line all four fields stay 0.
    if (std::regex_search(text, m, summary))
        ping = {std::stod(m[1].str()), std::stod(m[2].str()), std::stod(m[3].str()), std::stod(m[4].str())};
    return ping;
}

} // namespace E2e
