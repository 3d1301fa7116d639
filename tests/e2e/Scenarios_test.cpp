// Whole runs of the real kestrun binary, each in a private world made by
// tests/e2e/in_namespace: its configuration comes from the built-in HTTPS
// endpoint (served on loopback with a test certificate), its measurements
// from kestrun-testserver. Each scenario checks the exit status, the exact
// messages the user sees, and the figures against the test server's own log.
#include "common/ChildProcess.h"
#include "common/TestCertificates.h"
#include "e2e/Figures.h"
#include "e2e/World.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

using namespace E2e;

class Scenarios : public NamespacedRun, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Scenarios, ExitStatusAndMessages)
{
    const Scenario& s = GetParam();
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut) << o.run.err;
    EXPECT_EQ(o.run.exitStatus, s.status) << o.run.err << o.run.out;
    std::size_t at = 0;
    for (const auto& line : s.errLines) {
        const auto found = ("\n" + o.err).find("\n" + line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << line << "\n--- stderr:\n" << o.err;
        at = found + line.size();
    }
    for (const auto& part : s.outParts)
        EXPECT_NE(o.run.out.find(part), std::string::npos) << part << "\n--- stdout:\n" << o.run.out;
}

const std::string Fallback = document(
    R"([{"id":21,"host":"ts-one.kestrun.example:8081","name":"From File","sponsor":"Local","country":"Here"}])");
const std::string Retrieve500 = "[error] Configuration - Cannot retrieve configuration document (500)";
const std::string ReadFailed = "[error] ConfigurationError - Could not retrieve or read configuration (Configuration)";
const std::string FatalConfig = "[error] Configuration - Could not retrieve or read configuration (ConfigurationError)";

INSTANTIATE_TEST_SUITE_P(
    Configuration, Scenarios,
    ::testing::Values(
        Scenario{"RateLimitedWithJson", 429, R"({"title":"Too many requests","message":"Try again in an hour."})", "",
                 {}, {}, Ca::Trusted, 173, {"[error] Too many requests", "[error] Try again in an hour."}, {}},
        Scenario{"RateLimitedWithText", 429, "slow down", Fallback, {}, {}, Ca::Trusted, 173,
                 {"[error] Limit reached:", "", "    slow down"}, {}},
        Scenario{"ServerErrorWithValidDocumentIsUsed", 500, document(serverList()), "", {}, {"-L"}, Ca::Trusted, 0,
                 {Retrieve500}, {"Sponsor one", "Sponsor three"}},
        Scenario{"DocumentAtTheSizeLimitIsUsed", 200, "@204800", Fallback, {}, {"-L"}, Ca::Trusted, 0, {},
                 {"Sponsor one"}},
        // The status line had arrived (200) before the body was cut: the
        // document still counts as not retrieved, with the status as it came.
        Scenario{"OversizedDocumentFallsBackToTheFile", 200, "@204801", Fallback, {}, {"-L", "-v"}, Ca::Trusted, 0,
                 {"[warning] Received larger HTTP response than expected -- aborting download.",
                  "[error] Configuration - Failed writing received data to disk/application: the answer is larger "
                  "than the limit of 204800 bytes (UnknownException)",
                  "[error] Configuration - Cannot retrieve configuration document (200)", ReadFailed},
                 {"From File"}},
        Scenario{"FatalNoticeEndsTheRunWithoutFallback", 200,
                 document(serverList(), R"("message":{"text":"This client is retired.","priority":"fatal"},)"),
                 Fallback, {}, {"-L"}, Ca::Trusted, 2, {"[error] This client is retired.", FatalConfig}, {}},
        Scenario{"WarningNoticeIsShownAndTheRunGoesOn", 200,
                 document(serverList(), R"("message":{"text":"Maintenance tonight.","priority":"warning"},)"), "",
                 {}, {"-L", "-v"}, Ca::Trusted, 0, {"[warning] Maintenance tonight."}, {"Sponsor two"}},
        Scenario{"NoServers", 200, document("[]"), Fallback, {}, {}, Ca::Trusted, 2,
                 {"[error] Configuration - No servers defined (NoServersException)"}, {}},
        Scenario{"UntrustedCertificateWithoutFallback", 200, document(serverList()), "", {}, {"-L"},
                 Ca::Untrusted, 2,
                 {"[error] Configuration - Cannot retrieve configuration document (0)", ReadFailed, ReadFailed,
                  FatalConfig},
                 {}},
        Scenario{"UntrustedCertificateFallsBackToTheFile", 200, document(serverList()), Fallback, {}, {"-L"},
                 Ca::Untrusted, 0, {"[error] Configuration - Cannot retrieve configuration document (0)"},
                 {"From File"}},
        Scenario{"ErrorPageFallsBackToTheFile", 503, "<html>down</html>", Fallback, {}, {"-L", "-f", "json"},
                 Ca::Trusted, 0, {"[error] Configuration - Cannot retrieve configuration document (503)", ReadFailed},
                 {R"("id":21)", "From File"}},
        Scenario{"UnknownFormatAfterTheDownload", 200, document(serverList()), "", {}, {"-f", "yaml"},
                 Ca::Trusted, 1,
                 {"[error] Invalid output format specified: yaml",
                  "[error] Valid output formats: legacy, human-readable, csv, tsv, json, jsonl, json-pretty."},
                 {}}),
    [](const auto& info) { return info.param.name; });

// Runs that measure: they need the engine's stages. The quickest server's
// lead is far more than a stall of a loaded machine adds to all three of its
// pings.
const std::vector<std::string> ThreeServers{"--ping-delay-ms 200", "--ping-delay-ms 4", "--ping-delay-ms 100"};

INSTANTIATE_TEST_SUITE_P(
    Measurement, Scenarios,
    ::testing::Values(
        Scenario{"HumanReadable", 200, document(serverList(1)), "", {"--ping-delay-ms 10 --rate-mbit 200"},
                 {"-s", "11"}, Ca::Trusted, 0, {},
                 {"   Kestrun by Avemo", "     Server: ", "        ISP: Loopback ISP", "    Latency: ",
                  "   Download: ", "     Upload: "}},
        Scenario{"ServerByHostNameInAnyCase", 200, document(serverList()), "", ThreeServers,
                 {"-o", "TS-Three.Kestrun.Example", "-f", "json"}, Ca::Trusted, 0, {},
                 {R"("type":"result")", R"("id":13)"}}),
    [](const auto& info) { return info.param.name; });

// A normal run in each machine-readable format: the figures must agree with
// what the test server measured and with its knobs.
class MeasuredRun : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(MeasuredRun, FiguresAgreeWithTheTestServer)
{
    const std::string format = GetParam();
    std::vector<std::string> args{"-s", "11", "-f", format};
    if (format == "csv")
        args.push_back("--output-header");
    // 100 Mbit/s per connection, two connections, 20 ms ping delay.
    // The server drops one loss datagram in 50: 2 %.
    Scenario s{"", 200, lossDocument(), "", {"--ping-delay-ms 20 --rate-mbit 100 --drop-every 50"}, args,
               Ca::Trusted, 0, {}, {}};
    // The built-in saving endpoint answers with an id and a share URL.
    const std::string shareUrl = "https://www.kestrun.example/kestrun/results/77";
    s.routes["/api/embed/api.php"] = boost::json::object{
        {"status", 200}, {"content_type", "text/plain"}, {"body", "resultid=77&save.shareUrl=" + shareUrl}};
    // The download's reference is the test server's pace, which slips when
    // the machine is starved of CPU (it falls behind, then catches up in a
    // burst); the latency is the mean of five pings (their sum would be over
    // 100 ms), and a stall of a busy machine delays one of them by tens of
    // milliseconds. So the run gets three tries to meet both; a client that
    // measures wrongly misses on every one.
    const PacedRun paced = runPaced(s, format, 25e6, 0.05, 30.0);
    const Outcome& o = paced.outcome;
    const Figures& f = paced.figures;
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_EQ(f.serverId, 11);
    EXPECT_EQ(f.shareUrl.value_or(""), shareUrl);
    // All 500 datagrams go out on an idle machine, fewer on a loaded one;
    // the server's log says how many came and how many it dropped, and the
    // printed loss is within one datagram of that share, about 2 %.
    ASSERT_TRUE(f.packetLoss) << o.run.out;
    double arrived = 0;
    double dropped = 0;
    for (const auto& record : o.log("ts-8081.log")) {
        if (record.at("event") == "ploss") {
            arrived = record.at("arrived").to_number<double>();
            dropped = record.at("dropped").to_number<double>();
        }
    }
    const double sent = arrived + dropped;
    ASSERT_GE(sent, 200.0) << "the datagrams keep something of their pace";
    EXPECT_NEAR(*f.packetLoss, 100.0 * dropped / sent, 100.0 / sent);
    EXPECT_NEAR(100.0 * dropped / sent, 2.0, 100.0 / sent) << "the server dropped one in 50";
    // Every format but the two tables names the ISP.
    if (format != "csv" && format != "tsv") {
        ASSERT_TRUE(f.isp) << o.run.out;
        EXPECT_EQ(*f.isp, "Loopback ISP");
    }

    // Legacy prints whole milliseconds, truncated.
    EXPECT_GE(f.latencyMs, 20.0);
    EXPECT_LT(f.latencyMs, 30.0) << "earlier tries:" << paced.misses;
    EXPECT_GE(f.jitterMs, 0.0);

    // Two paced connections: 2 x 100 Mbit/s = 25,000,000 bytes/s.
    EXPECT_NEAR(f.downloadBytesPerSecond, 25e6, 25e6 * 0.05) << "earlier tries:" << paced.misses;
    // Upload is not paced: what the client reports it moved, the server received.
    EXPECT_GT(f.uploadBytesPerSecond, 0.0);
    if (format != "legacy") {
        ASSERT_TRUE(f.downloadBytes && f.uploadBytes);
        EXPECT_GT(*f.downloadBytes, 0);
        EXPECT_LE(*f.downloadBytes, o.total(8081, "downloadBytes"));
        EXPECT_GT(*f.uploadBytes, 0);
        EXPECT_LE(*f.uploadBytes, o.total(8081, "uploadBytes"));
    }

    if (format == "csv" || format == "tsv") {
        // Standard output holds only rows; log records went to standard error.
        const auto rows = readRows(o.run.out, format == "tsv");
        ASSERT_EQ(rows.size(), format == "csv" ? 2u : 1u) << o.run.out;
        if (format == "csv") {
            EXPECT_EQ(rows[0], (std::vector<std::string>{"server name", "server id", "latency", "jitter",
                                                         "packet loss", "download", "upload", "download bytes",
                                                         "upload bytes", "share url", "download server count"}));
        }
        EXPECT_EQ(f.serverName, "Sponsor one - Oslo");
        EXPECT_EQ(f.downloadServerCount, 1);
    }
    if (format == "legacy") {
        std::vector<std::string> keys;
        for (const auto& line : legacyKeyLines(o.run.out))
            keys.push_back(line.first);
        const std::vector<std::string> results{"serverid", "isp", "latency", "jitter", "download", "upload"};
        ASSERT_GE(keys.size(), results.size()) << o.run.out;
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6), results) << o.run.out;
        // The saved result's URL and the packet loss follow, in this order.
        EXPECT_EQ(std::vector<std::string>(keys.begin() + 6, keys.end()),
                  (std::vector<std::string>{"shareUrl", "packet loss"}))
            << o.run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MeasuredRun, ::testing::Values("json", "jsonl", "json-pretty", "csv", "tsv", "legacy"),
                         [](const auto& info) {
                             std::string n = info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

// Server selection among three servers whose only difference is their
// ping delay: the client must pick the quickest and test only against it.
TEST_F(NamespacedRun, SelectionPicksTheServerWithTheLowestLatency)
{
    const Scenario s{"", 200, document(serverList()), "", ThreeServers, {"-f", "json"}, Ca::Trusted, 0, {}, {}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_EQ(o.result().at("server").at("id"), 12);
    EXPECT_GT(o.total(8082, "downloadBytes"), 0);
    EXPECT_EQ(o.total(8081, "downloadBytes"), 0);
    EXPECT_EQ(o.total(8083, "downloadBytes"), 0);
    EXPECT_GT(o.total(8081, "bytesReceived"), 0) << "every candidate is pinged";
}

// Test servers on the IPv6 loopback, listed by address in both forms of
// "host": in brackets with the port, and bare with the port in "port". Both
// are pinged, and the quicker one is measured.
TEST_F(NamespacedRun, Ipv6AddressesInTheServerList)
{
    const std::string servers =
        R"([{"id":71,"host":"[::1]:8081","name":"Bracketed","sponsor":"Six","country":"Norway"},)"
        R"({"id":72,"host":"::1","port":8082,"name":"Bare","sponsor":"Six","country":"Norway"}])";
    const Scenario s{"", 200, document(servers), "", {"--host ::1 --ping-delay-ms 100", "--host ::1 --ping-delay-ms 4"},
                     {"-f", "json"}, Ca::Trusted, 0, {}, {}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.err << o.run.out;
    EXPECT_EQ(o.result().at("server").at("id"), 72);
    EXPECT_EQ(o.result().at("server").at("ip"), "::1");
    EXPECT_GT(o.total(8081, "bytesReceived"), 0) << "the bracketed address is pinged";
    EXPECT_GT(o.total(8082, "downloadBytes"), 0);
}

// A server that breaks the transfer: the run ends with status 2 and an error
// event, and the server's log shows the fault really happened mid-transfer
// (not an earlier failure that would end the run the same way).
TEST_F(NamespacedRun, BrokenTransfersEndWithAStageError)
{
    struct Case {
        std::string flags;
        std::string command; // the command the server saw before the fault
        std::string end;     // how the server says the connection ended; empty: any
    } cases[] = {
        {"--reset-after-bytes 100000", "DOWNLOAD", "reset-after-bytes"},
        {"--stall DOWNLOAD", "DOWNLOAD", ""},
        // A refusal in AES whose first piece is too short to read "ERROR" in.
        {"--error-reply DOWNLOAD --split-replies-ms 100 --split-replies-at 10", "DOWNLOAD", ""},
        // Whole requests sent, no reply within the stage: not a figure of 0.
        {"--stall UPLOAD", "UPLOAD", ""},
        {"--stall UPLOAD --no-upload-stats", "UPLOAD", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        const Scenario s{"", 200, document(serverList(1)), "", {c.flags}, {"-s", "11", "-f", "json"}, Ca::Trusted,
                         2, {}, {}};
        const Outcome o = runScenario(s);
        ASSERT_FALSE(o.run.timedOut);
        // A machine slow enough (a sanitizer build beside the whole suite)
        // that the unanswered requests still moved late in the stage has a
        // true figure to give: then it must say something moved.
        if (c.command == "UPLOAD" && o.run.exitStatus == 0) {
            const boost::json::object upload = boost::json::parse(o.run.out).as_object().at("upload").as_object();
            EXPECT_GT(upload.at("bandwidth").to_number<double>(), 0) << o.run.out;
            EXPECT_GT(upload.at("bytes").to_number<double>(), 0) << o.run.out;
            continue;
        }
        EXPECT_EQ(o.run.exitStatus, 2) << o.run.out;
        EXPECT_NE(o.run.out.find(R"({"error":)"), std::string::npos) << o.run.out;
        EXPECT_EQ(o.run.out.find("Unconfigured stage"), std::string::npos) << o.run.out;
        bool sawCommand = false, sawEnd = c.end.empty();
        for (auto& conn : o.connections(8081)) {
            const auto& commands = conn.at("commands").as_object();
            sawCommand = sawCommand || commands.contains(c.command);
            sawEnd = sawEnd || conn.at("end") == c.end.c_str();
        }
        EXPECT_TRUE(sawCommand) << "the server never saw " << c.command;
        EXPECT_TRUE(sawEnd) << "no connection ended with " << c.end;
    }
}

// The request the service saw: the built-in path, with the host's query.
TEST_F(NamespacedRun, ConfigurationRequestCarriesTheHostQuery)
{
    const Scenario s{"", 200, document(serverList()), "", {}, {"-L"}, Ca::Trusted, 0, {}, {}};
    const Outcome o = runScenario(s);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err;
    const auto requests = o.log("https.log");
    ASSERT_EQ(requests.size(), 1u);
    const std::string path(requests[0].at("path").as_string());
    EXPECT_EQ(path.rfind("/api/cli/config?deviceId=", 0), 0u) << path;
    for (const char* key : {"&hid=", "&sid=", "&uname="})
        EXPECT_NE(path.find(key), std::string::npos) << path;
    EXPECT_EQ(requests[0].at("host"), "config.kestrun.example");
}

} // namespace

namespace {

// The progress bar as a person sees it: the real program in a real terminal
// (tmux), its screen read back once the run has ended.
TEST_F(NamespacedRun, ProgressBarAsSeenInATerminal)
{
    if (std::system("command -v tmux >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
    const Scenario s{"Terminal", 200, document(serverList(1)), "", {""}, {"--progress=yes"},
                     Ca::Trusted, 0, {}, {}};
    Outcome o;
    std::string command;
    for (const std::string& arg : prepareScenario(s, o))
        command += "'" + arg + "' ";
    command += "2>" + o.dir + "/terminal.err; echo EXIT=$?; sleep 120";
    std::ofstream(o.dir + "/terminal.sh") << command << "\n";

    const std::string tmux = "tmux -L kestrun-e2e-" + std::to_string(getpid()) + " ";
    ASSERT_EQ(std::system((tmux + "new-session -d -x 110 -y 30 'bash " + o.dir + "/terminal.sh'").c_str()), 0);
    std::string screen;
    for (int i = 0; i < 600 && screen.find("EXIT=") == std::string::npos; ++i) {
        usleep(100000);
        screen = TestSupport::runProgram({"bash", "-c", tmux + "capture-pane -p"}, 10000).out;
    }
    std::system((tmux + "kill-server >/dev/null 2>&1").c_str());

    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    // Each stage's line ends as its result: the bar drawn in place is gone.
    static const std::regex latency(R"(\n    Latency: +[0-9.]+ ms +\([0-9.]+ ms jitter\) *\n)");
    static const std::regex download(R"(\n   Download: +[0-9.]+ Mbps \(data used: [0-9.]+ [kMG]B *\) *\n)");
    static const std::regex upload(R"(\n     Upload: +[0-9.]+ Mbps \(data used: [0-9.]+ [kMG]B *\) *\n)");
    EXPECT_TRUE(std::regex_search(screen, latency)) << screen;
    EXPECT_TRUE(std::regex_search(screen, download)) << screen;
    EXPECT_TRUE(std::regex_search(screen, upload)) << screen;
    // The packet-loss line is the one line of a result with a percent sign.
    static const std::regex loss(R"(\nPacket Loss: +[0-9.]+%\n)");
    EXPECT_TRUE(std::regex_search(screen, loss)) << screen;
    EXPECT_EQ(std::regex_replace(screen, loss, "\n").find("%"), std::string::npos)
        << "a progress bar was left on screen:\n" << screen;
}

} // namespace
