// What the real binary tells a user when something goes wrong, and that it
// tells nothing wrong when nothing did: a broken transfer names its cause in
// every format, a bind interface that does not exist is named with the
// system's reason, and a run that went well logs no error and saves the
// network at its end.
#include "e2e/World.h"

#include "common/ChildProcess.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

using namespace E2e;

// The kernel's own words for the two ways a connection the server resets
// fails on the client's side.
const std::regex Cause("Cannot (read|write): (Connection reset by peer|Broken pipe)");

class BrokenTransfer : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(BrokenTransfer, MessageCarriesTheCause)
{
    const std::string& format = GetParam();
    const Scenario s{"", 200, document(serverList(1)), "", {"--reset-after-bytes 100000"},
                     {"-s", "11", "-f", format}, Ca::Trusted, 2, {}, {}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, 2) << o.run.err << o.run.out;
    std::string message;
    if (format == "json") {
        std::istringstream lines(o.run.out);
        for (std::string line; std::getline(lines, line);) {
            const auto event = boost::json::parse(line).as_object();
            if (event.contains("error"))
                message = event.at("error").as_string().c_str();
        }
    } else {
        const std::string prefix = format == "csv" ? "[error] Test failed to complete: " : "[error] ";
        std::istringstream lines(o.err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix + "Cannot ", 0) == 0)
                message = line.substr(prefix.size());
    }
    EXPECT_TRUE(std::regex_match(message, Cause)) << "message: " << message << "\n" << o.err << o.run.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, BrokenTransfer, ::testing::Values("csv", "json", "human-readable"),
                         [](const auto& info) { return info.param == "human-readable" ? "humanReadable" : info.param; });

// One failure of each kind, in each format: the run ends with its status,
// and the user reads why, not a message whose cause is missing (one that
// ends in ": ", or an empty error line). A failure of the test itself, over
// either method, is reported as the writer reports a failed stage: in the
// JSON formats an error record on standard output, which holds the cause.
struct Failure {
    std::string name;
    int configStatus;
    std::string configBody;
    std::vector<std::string> servers;
    std::vector<std::string> args;
    int status;
    std::string cause; // a pattern found on standard output or error
    std::map<std::string, std::string> files = {};
    bool stageFailed = false; // the test failed: the writer reports it
};

// The files of a run against the independent web peer: its folder, the
// latency document, an upload script and a 1 MB download, with the given
// answers of the peer.
std::map<std::string, std::string> peerFiles(const std::string& answers)
{
    std::map<std::string, std::string> files = {{"http_peer", "80 www"},
                                                {"www/kestrun/latency.txt", "test=test\n"},
                                                {"www/kestrun/upload", ""},
                                                {"www/kestrun/random4000x4000.jpg", std::string(1000000, 'i')}};
    if (!answers.empty())
        files["http_answers.json"] = answers;
    return files;
}

// Every JSON value of a text of several (a document per event, or a line
// each), in order; the test fails on anything that is not JSON.
std::vector<boost::json::value> jsonValues(const std::string& text)
{
    std::vector<boost::json::value> values;
    boost::json::stream_parser parser;
    size_t at = text.find_first_not_of(" \t\r\n");
    while (at != std::string::npos) {
        boost::json::error_code ec;
        const size_t used = parser.write_some(text.data() + at, text.size() - at, ec);
        EXPECT_FALSE(ec) << ec.message() << " in: " << text.substr(at, 200);
        if (ec)
            break;
        at += used;
        if (!parser.done()) {
            parser.finish(ec);
            EXPECT_FALSE(ec) << ec.message();
            if (ec)
                break;
        }
        values.push_back(parser.release());
        parser.reset();
        at = text.find_first_not_of(" \t\r\n", at);
    }
    return values;
}

std::vector<Failure> failures()
{
    const std::string doc = document(serverList(1));
    // Every time-out is said in milliseconds. (A ping's may say more of what
    // came meanwhile.)
    const std::string stalled = R"(Timed out after \d+ ms: nothing received \(Resource temporarily unavailable\))";
    const std::string pingStalled = R"(Timed out after \d+ ms: nothing received)";
    const std::string legacyList =
        R"([{"id":31,"host":"ts-two.kestrun.example:8082","url":"http://ts-two.kestrun.example/kestrun/upload",)"
        R"("name":"Peer","sponsor":"Python","country":"Norway"}])";
    // 3 s per direction, one connection.
    std::string legacyDoc = document(legacyList);
    const std::string threads = R"("threadCount":2)";
    legacyDoc.replace(legacyDoc.find(threads), threads.size(), R"("threadCount":1)");
    const std::string silence = R"(Error during the test: Timed out after [34]\d{3} ms: nothing received)";
    std::string legacyOnPort8090 = legacyDoc;
    const std::string peerUrl = "http://ts-two.kestrun.example/kestrun/upload";
    legacyOnPort8090.replace(legacyOnPort8090.find(peerUrl), peerUrl.size(),
                             "http://ts-two.kestrun.example:8090/kestrun/upload");
    return {
        // The greeting's failure is said once, not once per layer.
        {"StallAfterHI", 200, doc, {"--stall HI"}, {"-s", "11"}, 2,
         "Latency test failed: Hello handshake failed with the server: Cannot read from socket: " + stalled, {}, true},
        // The address lookup is not needed for the measurement: the run goes on.
        {"StallAfterGETIP", 200, doc, {"--stall GETIP"}, {"-s", "11"}, 0, "Cannot read: " + stalled},
        {"StallAfterPING", 200, doc, {"--stall PING"}, {"-s", "11"}, 2, "Cannot read: " + pingStalled, {}, true},
        {"StallAfterDOWNLOAD", 200, doc, {"--stall DOWNLOAD"}, {"-s", "11"}, 2, stalled, {}, true},
        {"Reset", 200, doc, {"--reset-after-bytes 100000"}, {"-s", "11"}, 2,
         "Cannot (read|write): (Connection reset by peer|Broken pipe)", {}, true},
        {"ConfigurationNotJson", 200, "<html>down</html>", {}, {}, 2,
         "the downloaded configuration is not JSON at line 1, column 1: "},
        {"ConfigurationNestedTooDeep", 200, std::string(100000, '['), {}, {}, 2,
         "the downloaded configuration nests deeper than 64 levels"},
        {"ConfigurationOverTheLimit", 200, "@204801", {}, {}, 2,
         "the answer is larger than the limit of 204800 bytes"},
        {"RateLimitWithoutTitleOrMessage", 429, "{}", {}, {}, 173, R"(Limit reached \(status 429\))"},
        {"RateLimitWithEmptyTitle", 429, R"({"title":"","message":"Try again later."})", {}, {}, 173,
         R"(\[error\] Try again later\.)"},
        {"RateLimitWithoutWords", 429, R"({"title":429,"message":null})", {}, {}, 173,
         R"(\[error\] Limit reached \(status 429\)\n)"},
        {"ConfigurationWithoutServers", 200, R"({"app":{},"server":[]})", {}, {}, 2,
         R"(Configuration - the downloaded configuration cannot be used: the "servers" list is missing)"},
        {"UnknownServerId", 200, doc, {}, {"-s", "99"}, 2, "Cannot find serverid in configuration: 99"},
        {"ServerIdZero", 200, doc, {}, {"-s", "0"}, 2, "Specified invalid server ID number: 0"},
        {"LegacyLatencyDocumentMissing", 200, document(legacyList), {}, {"-s", "31"}, 2,
         "Latency document not found", {{"http_peer", "80 www"}, {"www/kestrun/upload", ""}}, true},
        // The web peer's host is up, but nothing listens on port 80.
        {"LegacyConnectionRefused", 200, legacyDoc, {}, {"-s", "31"}, 2,
         R"(HTTPLatency - Couldn't connect to server: .*port 80.*: Connection refused \()",
         {{"http_peer", "8090 www"}, {"www/kestrun/latency.txt", "test=test\n"}}, true},
        // The URL names the peer's port, which serves the latency document;
        // the download goes to port 80 all the same, where nothing listens:
        // the refusal names the address and the port.
        {"LegacyDownloadRefused", 200, legacyOnPort8090, {}, {"-s", "31"}, 2,
         R"(Connection refused: 127\.0\.0\.1 port 80\b)",
         {{"http_peer", "8090 www"}, {"www/kestrun/latency.txt", "test=test\n"}, {"www/kestrun/upload", ""}}, true},
        // A refusal other than "not found" says which status it was.
        {"LegacyLatencyStatus500", 200, legacyDoc, {}, {"-s", "31"}, 2,
         R"(HTTPLatency - Cannot retrieve latency document, status 500 \(HTTP_LATENCY_ERROR\))",
         peerFiles(R"({"/kestrun/latency.txt": {"status": 500}})"), true},
        {"LegacyLatencyStatus301", 200, legacyDoc, {}, {"-s", "31"}, 2,
         R"(HTTPLatency - Cannot retrieve latency document, status 301 \(HTTP_LATENCY_ERROR\))",
         peerFiles(R"({"/kestrun/latency.txt": {"status": 301}})"), true},
        {"LegacyUploadStatus500", 200, legacyDoc, {}, {"-s", "31"}, 2,
         R"(HTTPUpload - Cannot retrieve upload document, status 500 \(HTTP_UPLOAD_ERROR\))",
         peerFiles(R"({"/kestrun/upload": {"status": 500}})"), true},
        // A header line that never ends: the answer's header is too long,
        // which the HTTP library calls "Out of memory".
        {"LegacyLatencyEndlessHeader", 200, legacyDoc, {}, {"-s", "31"}, 2,
         R"(HTTPLatency - The answer's header is too long: a line of it did not end within 102400 bytes \()",
         peerFiles(R"({"/kestrun/latency.txt": {"endless_header": true}})"), true},
        {"LegacyUploadEndlessHeader", 200, legacyDoc, {}, {"-s", "31"}, 2,
         R"(HTTPUpload - The answer's header is too long: a line of it did not end within 102400 bytes \()",
         peerFiles(R"({"/kestrun/upload": {"endless_header": true}})"), true},
        {"LegacyDownloadEndlessHeader", 200, legacyDoc, {}, {"-s", "31"}, 1,
         R"(Error during the test: Error reading HTTP response: the answer's header is too long: it did not end )"
         R"(within 65536 bytes \(HTTP_DOWNLOAD_ERROR\))",
         peerFiles(R"({"/kestrun/random4000x4000.jpg": {"endless_header": true}})"), true},
        {"LegacyLatencyReset", 200, legacyDoc, {}, {"-s", "31"}, 2,
         R"(HTTPLatency - Failure when receiving data from the peer: .*Connection reset by peer \()",
         peerFiles(R"({"/kestrun/latency.txt": {"reset": true}})"), true},
        // The server takes the connection and never answers, or answers a
        // header and then nothing.
        {"LegacySilentDownload", 200, legacyDoc, {}, {"-s", "31"}, 1, silence,
         peerFiles(R"({"/kestrun/random4000x4000.jpg": {"silent": true}})"), true},
        {"LegacyDownloadStalledAfterHeader", 200, legacyDoc, {}, {"-s", "31"}, 1, silence,
         peerFiles(R"({"/kestrun/random4000x4000.jpg": {"length": 1000000, "stall_after": 0}})"), true},
        {"LegacyDownloadReset", 200, legacyDoc, {}, {"-s", "31"}, 1,
         R"(Error during the test: Error reading HTTP response: Connection reset by peer \(HTTP_DOWNLOAD_ERROR\))",
         peerFiles(R"({"/kestrun/random4000x4000.jpg": {"reset": true}})"), true},
        {"LegacySilentUpload", 200, legacyDoc, {}, {"-s", "31"}, 2,
         R"(HTTPUpload - No POST was accepted within the stage: a whole POST reached the server and no answer )"
         R"(with its count came before the stage's end; Timeout was reached: Operation timed out after 3\d{3} milliseconds)",
         peerFiles(R"({"/kestrun/upload": {"silent": true}})"), true},
    };
}

class EveryFailure : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(EveryFailure, EndsWithItsStatusAndSaysWhy)
{
    const std::string& format = GetParam();
    // A message that stops where its cause should follow, or an error
    // record with nothing in it; in a JSON text, a message or error member
    // that is empty or stops so.
    const std::regex causeMissing(R"((: |\[error\] ?)("|$))");
    const std::regex messageMember(R"re("(message|error)": ?"((?:[^"\\]|\\.)*)")re");
    const std::regex otherMember(R"(^\s*"\w+": )");
    const std::regex stopsShort("(^|: )$");
    for (const Failure& f : failures()) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> args = f.args;
        args.insert(args.end(), {"-f", format});
        Scenario s{f.name, f.configStatus, f.configBody, "", f.servers, args, Ca::Trusted, f.status, {}, {}};
        s.files = f.files;
        const Outcome o = runScenario(s);
        ASSERT_FALSE(o.run.timedOut) << o.err;
        EXPECT_EQ(o.run.exitStatus, f.status) << o.err << o.run.out;
        const std::regex cause(f.cause);
        if (format.rfind("json", 0) == 0) {
            // Standard output stays JSON, and ends with the failure's record.
            std::vector<std::string> errors;
            for (const boost::json::value& event : jsonValues(o.run.out))
                if (event.is_object() && event.as_object().contains("error"))
                    errors.push_back(boost::json::value_to<std::string>(event.at("error")));
            if (f.stageFailed) {
                EXPECT_EQ(errors.size(), 1u) << o.run.out << o.err;
                for (const std::string& error : errors)
                    EXPECT_TRUE(std::regex_search(error, cause)) << f.cause << "\n" << error;
            } else {
                EXPECT_TRUE(std::regex_search(o.err, cause)) << f.cause << "\n" << o.err << o.run.out;
            }
        } else {
            EXPECT_TRUE(std::regex_search(o.err, cause)) << f.cause << "\n" << o.err << o.run.out;
        }
        std::istringstream lines(o.run.out + "\n" + o.err);
        for (std::string line; std::getline(lines, line);) {
            bool member = false;
            for (auto m = std::sregex_iterator(line.begin(), line.end(), messageMember); m != std::sregex_iterator();
                 ++m) {
                member = true;
                EXPECT_FALSE(std::regex_search((*m)[2].str(), stopsShort)) << line;
            }
            if (member || std::regex_search(line, otherMember) || line.find("error") == std::string::npos)
                continue;
            EXPECT_FALSE(std::regex_search(line, causeMissing)) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFailure, ::testing::ValuesIn(AllFormats),
                         [](const auto& info) { return formatTestName(info.param); });

// No such interface: the run ends as before, but the user reads which
// interface it was and why it cannot be used: where the configuration
// request fails, and where the test's own sockets fail (the configuration
// then comes from the local file).
TEST_F(NamespacedRun, UnknownBindInterfaceIsNamedWithTheReason)
{
    struct Case {
        std::string fallback;
        std::vector<std::string> servers;
        std::string line;
    } cases[] = {
        {"", {}, "[error] Configuration - Failed binding local connection end: interface eth9: No such device "
                 "(UnknownException)"},
        // Every engine socket takes the binding, so the latency stage's
        // first connection is where it fails.
        {document(serverList(1)), {""}, "Socket could not be initialized: interface eth9: No such device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Scenario s{"", 200, document(serverList(1)), c.fallback, c.servers, {"-I", "eth9", "-s", "11"},
                         Ca::Trusted, 2, {}, {}};
        const Outcome o = runScenario(s);
        ASSERT_FALSE(o.run.timedOut);
        EXPECT_EQ(o.run.exitStatus, 2) << o.run.err << o.run.out;
        EXPECT_NE(o.err.find(c.line), std::string::npos) << o.err;
    }
}

// A long value (5,000 characters; the host also goes into the configuration
// request, whose service refuses a far longer one) given to an option that a
// message names (the format, the host, the bind interface and address, the
// CA bundle) is echoed cut after 256 characters, an ellipsis standing for
// the rest, like every other echo of the command line: the message stays one
// readable line.
TEST_F(NamespacedRun, LongOptionValuesAreEchoedCut)
{
    const std::string value(5000, 'v');
    const std::string cut = std::string(256, 'v') + "\u2026";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string echo; // found on standard error
    } cases[] = {
        {{"-f", value}, 1, "Invalid output format specified: " + cut + "\n"},
        {{"-o", value}, 2, "Cannot find host in configuration: " + cut + " (NoSpecifiedHost)"},
        {{"-I", value}, 2, "interface " + cut + ": "},
        {{"-i", value}, 2, "Invalid bind address: " + cut},
        {{"--ca-certificate=" + value}, 2, cut + " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front().substr(0, c.args.front().find('=')));
        Outcome o;
        std::vector<std::string> argv = prepareScenario(
            Scenario{"", 200, document(serverList(1)), "", {""}, c.args, Ca::Trusted, c.status, {}, {}}, o);
        // The test's own CA bundle comes last and would win over the case's.
        if (c.args.front().rfind("--ca-certificate=", 0) == 0)
            argv.pop_back();
        o.run = TestSupport::runProgram(argv, 90000);
        o.err = withoutTimestamps(o.run.err);
        ASSERT_FALSE(o.run.timedOut);
        EXPECT_EQ(o.run.exitStatus, c.status) << o.err.substr(0, 2000);
        EXPECT_NE(o.err.find(c.echo), std::string::npos) << o.err.substr(0, 2000);
        std::istringstream lines(o.run.out + "\n" + o.err);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
    }
}

// A server that never answers the connection (its SYNs dropped): the
// failure says how long the connection was given, beside the system's words.
TEST_F(NamespacedRun, ConnectTimeOutSaysItsTime)
{
    Scenario s{"", 200, document(serverList(1)), "", {""}, {"-s", "11"}, Ca::Trusted, 2, {}, {}};
    s.files["nftables"] = "table inet kestrun {\n  chain input {\n    type filter hook input priority 0; "
                          "policy accept;\n    tcp dport 8081 tcp flags syn counter drop\n  }\n}\n";
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, 2) << o.err;
    const std::regex said(R"(Socket could not be initialized: Timeout occurred in connect\. Timed out after (\d+) ms)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, said)) << o.err;
    EXPECT_GE(std::stoi(m[1].str()), 1000);
}

// A saved run with info records shown: not one error record, and the network
// at the end is the one the test used, as at its start and as the test
// server saw it. The web host, whose route names the device, is not known in
// this world, as it is not wherever the client is run; a warning says so.
TEST_F(NamespacedRun, WellRunTestLogsNoErrorAndSavesTheEndNetwork)
{
    std::string doc = document(serverList(1));
    const std::string app = R"({"app":{"ispName":"Loopback ISP")";
    doc.replace(0, app.size(),
                app + R"(,"saveTestResultUrl":"https://config.kestrun.example/kestrun/save","resultFormat":"json")");
    Scenario s{"", 200, doc, "", {"--rate-mbit 200"}, {"-s", "11", "-f", "json", "-vv"}, Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = boost::json::object{{"status", 200}, {"body", R"({"guid":"g-1"})"}};
    s.files["hosts.override"] = "127.0.0.1 localhost kestrun-e2e config.kestrun.example ts-one.kestrun.example\n";
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_NE(o.err.find(R"("level":"info")"), std::string::npos) << "info records are shown: " << o.err;
    EXPECT_NE(o.err.find("Failed to resolve host www.kestrun.example"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(R"("level":"error")"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("[error]"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("non-initialized"), std::string::npos) << o.err;

    boost::json::object body;
    for (const auto& record : o.log("https.log"))
        if (record.at("method") == "POST")
            body = boost::json::parse(record.at("body").as_string()).as_object();
    ASSERT_TRUE(body.contains("end")) << o.err;
    ASSERT_TRUE(body.at("end").is_object()) << "end: " << boost::json::serialize(body.at("end"));
    const auto& start = body.at("start").at("network").as_object();
    const auto& end = body.at("end").at("network").as_object();
    EXPECT_EQ(end.at("deviceIpAddress"), start.at("deviceIpAddress"));
    EXPECT_EQ(end.at("interface"), start.at("interface"));
    EXPECT_EQ(end.contains("macAddress"), start.contains("macAddress"));
    if (end.contains("macAddress") && start.contains("macAddress")) {
        EXPECT_EQ(end.at("macAddress"), start.at("macAddress"));
    }
    EXPECT_EQ(body.at("end").at("connectivity").at("isVPN"), false);
    const auto connections = o.connections(8081);
    ASSERT_FALSE(connections.empty());
    for (const auto& c : connections)
        EXPECT_EQ(c.at("peer"), end.at("deviceIpAddress")) << "the test server saw the client at another address";
}

} // namespace
