// Result saving through the real binary: a whole run against the test server,
// then one POST to the HTTPS (or, by default, plain HTTP) service. Python's
// strict parsers read what was posted, hashlib recomputes its hash, and the
// figures must agree with the run's JSON result and the test server's log.
#include "common/ChildProcess.h"
#include "common/Percentiles.h"
#include "e2e/Figures.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace E2e;

// The document of World.h with further members of its "app" object.
std::string withApp(std::string doc, const std::string& members)
{
    const std::string app = R"({"app":{"ispName":"Loopback ISP")";
    return doc.replace(0, app.size(), app + "," + members);
}

std::string withClientUpload(std::string doc)
{
    const std::string stages = R"("testStage":{)";
    return doc.replace(doc.find(stages), stages.size(), stages + R"("upload":{"isClientPrimaryMeasureMethod":true},)");
}

const std::string SaveUrl = "https://www.kestrun.example/kestrun/save";
const std::string ShareBase = "https://www.kestrun.example/kestrun/results/";
const boost::json::object SavedAnswer{
    {"status", 200},
    {"body", R"({"guid":"{uuid}","save":{"shareUrl":"https://www.kestrun.example/kestrun/results/{uuid}"}})"}};

// Reads the posts of the service's log with Python's strict parsers: the form
// must parse field by field and encode back to the very same bytes; the JSON
// must have no duplicate member and no non-standard constant. Also gives
// hashlib's MD5 of "<upload kbps>-<download kbps>-vek".
const char* const PostReader = R"PY(
import base64, hashlib, json, sys, urllib.parse
records = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
posts = [r for r in records if r["method"] == "POST"]
out = {"posts": len(posts),
       "hashlib": hashlib.md5(("%s-%s-vek" % (sys.argv[3], sys.argv[2])).encode()).hexdigest()}
if posts:
    p = posts[0]
    raw = base64.b64decode(p["body_base64"], validate=True)
    text = raw.decode("ascii")
    out.update(path=p["path"], port=p["port"], scheme=p["scheme"], content_type=p["content_type"],
               length_matches=int(p["content_length"]) == len(raw))
    if p["content_type"] == "application/x-www-form-urlencoded":
        pairs = urllib.parse.parse_qsl(text[1:], keep_blank_values=True, strict_parsing=True, errors="strict")
        out["fields"] = dict(pairs)
        out["unique_keys"] = len(pairs) == len(out["fields"])
        again = "&" + urllib.parse.urlencode(pairs, quote_via=urllib.parse.quote, safe="!*'()")
        out["reencodes_to_same_bytes"] = text.startswith("&") and again == text
    else:
        def unique(items):
            if len(set(k for k, _ in items)) != len(items):
                raise ValueError("duplicate member")
            return dict(items)
        def refuse(name):
            raise ValueError(name)
        out["body"] = json.loads(text, object_pairs_hook=unique, parse_constant=refuse)
print(json.dumps(out))
)PY";

boost::json::object readPosts(const Outcome& o, std::int64_t downloadKbps, std::int64_t uploadKbps)
{
    const auto r = TestSupport::runProgram({"python3", "-c", PostReader, o.dir + "/https.log",
                                            std::to_string(downloadKbps), std::to_string(uploadKbps)},
                                           30000);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return boost::json::parse(r.out).as_object();
}

std::int64_t number(const boost::json::value& v) { return v.to_number<std::int64_t>(); }

struct Saving {
    std::string format; // app.resultFormat
    bool clientUpload;  // isClientPrimaryMeasureMethod
};

class SavedRun : public NamespacedRun, public ::testing::WithParamInterface<Saving> {};

TEST_P(SavedRun, OnePostThatStrictParsersReadAndTheFiguresAgree)
{
    const Saving& p = GetParam();
    std::string doc = withApp(document(serverList(1)),
                              R"("saveTestResultUrl":")" + SaveUrl + R"(","resultFormat":")" + p.format + R"(")");
    if (p.clientUpload)
        doc = withClientUpload(doc);
    Scenario s{"", 200, doc, "", {"--rate-mbit 200"}, {"-s", "11", "-f", "json", "-v"}, Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = SavedAnswer;
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    // The figure saved as the upload's is the one that stood: the client's
    // own where the configuration puts it first, and also where the server's
    // disagreed with what the client's kernel saw acknowledged (a machine
    // busy enough can put the two best halves of a loopback upload more
    // than 5 % apart), which the run says at -v.
    const bool byClient =
        p.clientUpload || o.err.find("; the upload is measured by the client") != std::string::npos;

    const auto result = o.result();
    const std::int64_t downloadBytes = number(result.at("download").at("bytes"));
    const std::int64_t uploadBytes = number(result.at("upload").at("bytes"));
    const std::int64_t downloadKbps = number(result.at("download").at("bandwidth")) / 125;
    const std::int64_t uploadKbps = number(result.at("upload").at("bandwidth")) / 125;
    ASSERT_GT(downloadKbps, 0);
    ASSERT_GT(uploadKbps, 0);
    // What the client says it moved, the test server saw.
    EXPECT_LE(downloadBytes, o.total(8081, "downloadBytes"));
    EXPECT_LE(uploadBytes, o.total(8081, "uploadBytes"));

    // The writer shows the saved result's id and share URL.
    const auto& saved = result.at("result").as_object();
    EXPECT_EQ(saved.at("persisted"), true);
    const std::string id(saved.at("id").as_string());
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f-]{36}"))) << id;
    EXPECT_EQ(saved.at("url"), (ShareBase + id).c_str());

    // Packet loss ran beside the transfers: the server's own record of what
    // arrived is what the saved result says was received.
    std::int64_t arrived = -1;
    for (const auto& record : o.log("ts-8081.log"))
        if (record.at("event") == "ploss")
            arrived = number(record.at("arrived"));
    ASSERT_GT(arrived, 0) << "no datagram reached the test server";

    const auto posts = readPosts(o, downloadKbps, uploadKbps);
    ASSERT_EQ(number(posts.at("posts")), 1);
    EXPECT_EQ(posts.at("path"), "/kestrun/save");
    EXPECT_EQ(posts.at("scheme"), "https");
    EXPECT_EQ(posts.at("length_matches"), true);
    const auto& hash = posts.at("hashlib");
    if (p.format == "form") {
        EXPECT_EQ(posts.at("content_type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(posts.at("reencodes_to_same_bytes"), true);
        EXPECT_EQ(posts.at("unique_keys"), true);
        const auto& f = posts.at("fields").as_object();
        EXPECT_EQ(f.at("hash"), hash);
        EXPECT_EQ(f.at("serverid"), "11");
        EXPECT_EQ(f.at("download"), std::to_string(downloadKbps).c_str());
        EXPECT_EQ(f.at("downloadBytes"), std::to_string(downloadBytes).c_str());
        EXPECT_EQ(f.at("uploadMethod"), byClient ? "client" : "server");
        EXPECT_EQ(f.at(byClient ? "upload" : "uploadServer"), std::to_string(uploadKbps).c_str());
        EXPECT_EQ(f.at(byClient ? "uploadBytes" : "uploadServerBytes"), std::to_string(uploadBytes).c_str());
        EXPECT_GE(std::stoll(std::string(f.at("plossSent").as_string())), arrived);
        EXPECT_EQ(f.at("plossRecv"), std::to_string(arrived).c_str());
        EXPECT_EQ(f.at("initiation"), "background");
    } else {
        EXPECT_EQ(posts.at("content_type"), "application/json");
        const auto& b = posts.at("body").as_object();
        EXPECT_EQ(b.at("hash"), hash);
        const auto& download = b.at("download").at("client");
        EXPECT_EQ(number(download.at("speed")), downloadKbps);
        EXPECT_EQ(number(download.at("bytes")), downloadBytes);
        EXPECT_GT(download.at("samples").as_array().size(), 0u);
        EXPECT_GT(download.at("connections").as_array().size(), 0u);
        const auto& upload = b.at("upload").at(byClient ? "client" : "server");
        EXPECT_EQ(number(upload.at("speed")), uploadKbps);
        EXPECT_EQ(number(upload.at("bytes")), uploadBytes);
        EXPECT_EQ(b.at("config").at("server").at("id"), 11);
        EXPECT_EQ(b.at("config").at("initiation"), "background");
        EXPECT_GE(number(b.at("packetLoss").at("sent")), arrived);
        EXPECT_EQ(number(b.at("packetLoss").at("received")), arrived);
        EXPECT_TRUE(b.at("ping").as_object().contains("pings"));
    }
}

INSTANTIATE_TEST_SUITE_P(Saving, SavedRun,
                         ::testing::Values(Saving{"form", true}, Saving{"form", false}, Saving{"json", true},
                                           Saving{"json", false}),
                         [](const auto& info) {
                             return info.param.format + (info.param.clientUpload ? "ClientUpload" : "ServerUpload");
                         });

// Latency under load is measured beside the download and the upload; no
// writer prints it, but the saved JSON document carries every measurement,
// read back by Python's json: one list per transfer, each reply timed from
// its own ping (the server holds every PING 10 ms).
TEST_F(NamespacedRun, LoadedLatencyReachesTheSavedDocument)
{
    std::string doc = withApp(document(serverList(1)),
                              R"("saveTestResultUrl":")" + SaveUrl + R"(","resultFormat":"json")");
    const std::string global = R"("global":{)";
    doc.insert(doc.find(global) + global.size(), R"("loadedLatency":{"enableTcp":true},)");
    Scenario s{"", 200, doc, "", {"--ping-delay-ms 10 --rate-mbit 100"}, {"-s", "11", "-f", "json", "-v"},
               Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = SavedAnswer;
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_EQ(warningsBesideTheUploadFigure(o), "") << o.err;
    EXPECT_EQ(o.run.out.find("loadedLatency"), std::string::npos) << "no writer prints it";

    const auto posts = readPosts(o, 0, 0);
    ASSERT_EQ(number(posts.at("posts")), 1);
    const auto& body = posts.at("body").as_object();
    ASSERT_TRUE(body.contains("loadedLatency")) << boost::json::serialize(body);
    const auto& loaded = body.at("loadedLatency").as_object();
    std::vector<std::string> types;
    for (const auto& member : loaded)
        types.emplace_back(member.key());
    EXPECT_EQ(types, (std::vector<std::string>{"tcpDownload", "tcpUpload"}));
    for (const auto& [type, list] : loaded) {
        SCOPED_TRACE(std::string(type));
        const auto& measurements = list.as_array();
        // About 20 a second over a 3-second transfer.
        EXPECT_GE(measurements.size(), 25u);
        std::int64_t id = 0;
        std::vector<double> latencies;
        for (const auto& m : measurements) {
            EXPECT_EQ(number(m.at("id")), id++) << "replies are matched to pings in order";
            EXPECT_GT(number(m.at("sendTime")), 1700000000000) << "wall-clock milliseconds";
            latencies.push_back(m.at("latency").to_number<double>());
            // No reply comes before the server's hold is over, however busy
            // the machine.
            EXPECT_GE(latencies.back(), 10.0);
        }
        // The hold plus a loopback round trip; a reply timed from an earlier
        // ping (sent 50 ms before) or a latency in another unit is far off.
        // A stall on a loaded machine delays single replies by hundreds of
        // milliseconds and a busy one most of them by tens, so it is the
        // median that is bounded, with room below the 60 ms of the fault,
        // and only nine tenths of the replies within a stall's room.
        EXPECT_LT(TestSupport::median(latencies), 40.0);
        EXPECT_LT(TestSupport::percentile(latencies, 0.9), 250.0);
    }
}

// The echoes of the packet-loss datagrams sent beside the download are UDP
// latency measurements ("udpParallel"). With datagrams lost, the report of
// the counts runs until the upload's very end; the measurements must reach
// the saved document all the same. Lost by the test server's knob or by the
// kernel (nftables); the server holds every echo 10 ms, and its log says how
// many it echoed, the kernel's nftables counter how many arrived at the
// client. A server may answer from another address or port than the one the
// datagrams went to: from another port (IPv4 and IPv6), or, listening on
// every address and reached at its second one across the delay line, from
// its first. Beside a neighbour that forges echoes of every datagram (from
// the server's own address and port, another port or another address, with
// another id or a time no datagram carried, and late copies of the true
// echo), only the server's true echoes are kept, once each.
struct EchoLoss {
    std::string name;
    std::string serverFlags;
    std::string nftRule; // empty: none
    bool forger = false;
    // The echoes as nftables matches them arriving at the client; empty:
    // not counted (the forger sends from the server's own address and port).
    std::string echoMatch = "ip saddr 127.0.0.1 udp sport 8081";
    // Further files of the world (in_namespace).
    std::map<std::string, std::string> world = {};
};

std::ostream& operator<<(std::ostream& os, const EchoLoss& c) { return os << c.name; }

class EchoesUnderLoss : public NamespacedRun, public ::testing::WithParamInterface<EchoLoss> {};

TEST_P(EchoesUnderLoss, ReachTheSavedDocument)
{
    const EchoLoss& c = GetParam();
    const bool nft = !c.nftRule.empty() || !c.echoMatch.empty();
    if (nft && TestSupport::runProgram({"nft", "--version"}, 10000).exitStatus != 0)
        GTEST_SKIP() << "nft is not installed";
    std::string doc = withApp(document(serverList(1)),
                              R"("saveTestResultUrl":")" + SaveUrl + R"(","resultFormat":"json")");
    const std::string global = R"("global":{)";
    doc.insert(doc.find(global) + global.size(), R"("loadedLatency":{"enableUdp":true},)");
    Scenario s{"", 200, doc, "", {"--rate-mbit 100 --echo-delay-ms 10 " + c.serverFlags}, {"-s", "11", "-f", "json"},
               Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = SavedAnswer;
    s.files.insert(c.world.begin(), c.world.end());
    if (c.forger)
        s.files["echo_forger"] = "8081";
    if (nft) {
        std::string rules = "table inet kestrun {\n  chain input {\n    type filter hook input priority 0; "
                            "policy accept;\n";
        if (!c.nftRule.empty())
            rules += "    udp dport 8081 " + c.nftRule + " counter drop\n";
        if (!c.echoMatch.empty())
            rules += "    " + c.echoMatch + " counter comment \"echoes\"\n";
        s.files["nftables"] = rules + "  }\n}\n";
    }
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;

    boost::json::object record;
    for (const auto& r : o.log("ts-8081.log"))
        if (r.at("event") == "ploss")
            record = r;
    ASSERT_FALSE(record.empty()) << "no packet-loss registration";
    const std::int64_t echoed = number(record.at("received")); // each counted datagram is echoed once
    ASSERT_GT(echoed, 10);
    // What arrived at the client: every echo the server sent, on a path
    // that loses nothing.
    std::int64_t arrived = echoed;
    if (!c.echoMatch.empty()) {
        arrived = o.nftCounted("echoes");
        EXPECT_LE(arrived, echoed);
        EXPECT_GE(double(arrived), 0.9 * double(echoed)) << "the counter missed the echoes";
    }

    const auto posts = readPosts(o, 0, 0);
    ASSERT_EQ(number(posts.at("posts")), 1);
    const auto& body = posts.at("body").as_object();
    ASSERT_TRUE(body.contains("loadedLatency")) << arrived << " echoes arrived; " << boost::json::serialize(body);
    ASSERT_TRUE(body.at("loadedLatency").as_object().contains("udpParallel"))
        << arrived << " echoes arrived; " << boost::json::serialize(body);
    const auto& measurements = body.at("loadedLatency").at("udpParallel").as_array();
    // Echoes still on their way when the download ended are not waited for.
    EXPECT_LE(std::int64_t(measurements.size()), arrived);
    EXPECT_GE(double(measurements.size()), 0.8 * double(arrived));
    for (const auto& m : measurements) {
        EXPECT_EQ(number(m.at("id")), number(record.at("id")));
        EXPECT_GT(number(m.at("sendTime")), 1700000000000) << "wall-clock milliseconds";
        EXPECT_GE(m.at("latency").to_number<double>(), 10.0) << "the server held it 10 ms";
        EXPECT_LT(m.at("latency").to_number<double>(), 3000.0) << "longer than the download";
    }
    if (c.forger) {
        EXPECT_GT(o.log("echo_forger.log").size(), 60u) << "the neighbour forged echoes of every datagram";
        std::int64_t lateCopies = 0;
        for (const auto& forged : o.log("echo_forger.log"))
            lateCopies += forged.at("kind") == "late-copy";
        EXPECT_GT(lateCopies, 20) << "the neighbour copied the server's echoes";
    }
    // Lost datagrams were lost: the upload's counts say so.
    EXPECT_GT(body.at("packetLoss").at("lost").to_number<double>(), 0.0);
}

// ts-one at the server's second address, across the delay line.
const char* const MultiHomedHosts = "127.0.0.1 localhost kestrun-e2e config.kestrun.example\n"
                                    "127.0.0.2 www.kestrun.example\n"
                                    "10.214.0.3 ts-one.kestrun.example\n";
const char* const Ipv6Hosts = "127.0.0.1 localhost kestrun-e2e config.kestrun.example\n"
                              "127.0.0.2 www.kestrun.example\n"
                              "::1 ts-one.kestrun.example\n";

INSTANTIATE_TEST_SUITE_P(
    Loss, EchoesUnderLoss,
    ::testing::Values(
        EchoLoss{"ServerDropsEvery20th", "--drop-every 20", ""},
        EchoLoss{"KernelDropsEvery20th", "", "numgen inc mod 20 0"},
        EchoLoss{"ForgingNeighbour", "--drop-every 20", "", true, ""},
        EchoLoss{"FromAnotherPort", "--drop-every 20 --echo-port 8091", "", false,
                 "ip saddr 127.0.0.1 udp sport 8091"},
        EchoLoss{"FromAnotherPortOverIpv6", "--host ::1 --drop-every 20 --echo-port 8091", "", false,
                 "ip6 saddr ::1 udp sport 8091", {{"hosts.override", Ipv6Hosts}}},
        EchoLoss{"FromTheFirstAddressOfAMultiHomedServer", "--host 0.0.0.0 --drop-every 20", "", false,
                 "ip saddr 10.214.0.2 udp sport 8081",
                 {{"delay_line", "5"}, {"far_address", "10.214.0.3"}, {"hosts.override", MultiHomedHosts}}}),
    [](const auto& info) { return info.param.name; });

// A server caught out by its echoes (they claim more datagrams than were
// sent) gets no loss figure saved from its later report either: the saved
// document says the loss and the received count are unknown (-1), as the
// printed result says "Not available.".
TEST_F(NamespacedRun, LossOfAServerCaughtOutIsSavedAsUnknown)
{
    std::string doc = withApp(document(serverList(1)),
                              R"("saveTestResultUrl":")" + SaveUrl + R"(","resultFormat":"json")");
    const std::string global = R"("global":{)";
    doc.insert(doc.find(global) + global.size(), R"("loadedLatency":{"enableUdp":true},)");
    Scenario s{"", 200, doc, "", {"--rate-mbit 100 --overcount-echoes 1000"}, {"-s", "11"}, Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = SavedAnswer;
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_NE(o.run.out.find("Packet Loss: Not available."), std::string::npos) << o.run.out;

    const auto posts = readPosts(o, 0, 0);
    ASSERT_EQ(number(posts.at("posts")), 1);
    const auto& loss = posts.at("body").at("packetLoss").as_object();
    EXPECT_GT(number(loss.at("sent")), 10);
    EXPECT_EQ(number(loss.at("received")), -1);
    EXPECT_EQ(loss.at("lost").to_number<double>(), -1.0);
}

// Without a saving URL in the configuration, the built-in endpoint takes the
// result: plain HTTP on port 80. The human-readable writer ends with its URL.
TEST_F(NamespacedRun, DefaultEndpointIsPlainHttpOnPort80)
{
    Scenario s{"", 200, document(serverList(1)), "", {"--rate-mbit 200"}, {"-s", "11"}, Ca::Trusted, 0, {}, {}};
    s.routes["/api/embed/api.php"] = boost::json::object{
        {"status", 200}, {"content_type", "text/plain"},
        {"body", "resultid=77&save.shareUrl=https://www.kestrun.example/kestrun/results/77"}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_NE(o.run.out.find("\n Result URL: https://www.kestrun.example/kestrun/results/77\n"), std::string::npos)
        << o.run.out;
    const auto posts = readPosts(o, 0, 0);
    ASSERT_EQ(number(posts.at("posts")), 1);
    EXPECT_EQ(posts.at("port"), 80);
    EXPECT_EQ(posts.at("scheme"), "http");
    EXPECT_EQ(posts.at("path"), "/api/embed/api.php");
    EXPECT_EQ(posts.at("reencodes_to_same_bytes"), true);
}

// The default endpoint is plain HTTP: anyone on the path may answer. A form
// answer is URL-encoded, so its share URL is printed decoded; one whose keys
// the client cannot hold (a path 100,000 levels deep, which fits the size
// limit and ran the client out of stack, or parts without a name) is an
// unusable answer like any other: a warning, the result printed all the
// same, status 0.
struct FormAnswer {
    std::string name;
    std::string body;
    std::string printedUrl; // empty: refused with the warning
    std::string warning = "[warning] ResultSaver API returned an answer that cannot be read: ";
};

const std::string NotAPlainLink =
    "[warning] ResultSaver API returned a share URL that is not a plain http or https link; the result is kept "
    "without it.";

std::ostream& operator<<(std::ostream& os, const FormAnswer& a) { return os << a.name; }

class FormAnswerRun : public NamespacedRun, public ::testing::WithParamInterface<FormAnswer> {};

TEST_P(FormAnswerRun, DecodedOrRefusedAndTheResultIsPrinted)
{
    const FormAnswer& a = GetParam();
    Scenario s{"", 200, document(serverList(1)), "", {"--rate-mbit 200"}, {"-s", "11", "-v"}, Ca::Trusted, 0, {}, {}};
    s.routes["/api/embed/api.php"] = boost::json::object{{"status", 200}, {"content_type", "text/plain"},
                                                         {"body", a.body}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.err << o.run.out;
    EXPECT_NE(o.run.out.find("   Download: "), std::string::npos) << o.run.out;
    EXPECT_NE(o.run.out.find("\nPacket Loss: "), std::string::npos) << "the result is printed: " << o.run.out;
    if (a.printedUrl.empty()) {
        EXPECT_NE(o.err.find(a.warning), std::string::npos) << o.err;
        EXPECT_EQ(o.run.out.find("Result URL:"), std::string::npos) << o.run.out;
    } else {
        EXPECT_EQ(o.err.find("[warning] ResultSaver API"), std::string::npos) << o.err;
        EXPECT_NE(o.run.out.find("\n Result URL: " + a.printedUrl + "\n"), std::string::npos) << o.run.out;
    }
}

std::string deepKey(int levels)
{
    std::string key;
    for (int i = 0; i < levels; ++i)
        key += "a.";
    return key + "b";
}

INSTANTIATE_TEST_SUITE_P(
    SavingService, FormAnswerRun,
    ::testing::Values(
        FormAnswer{"EncodedShareUrl",
                   "resultid=77&save.shareUrl=https%3A%2F%2Fwww.kestrun.example%2Fkestrun%2Fresults%2F77%3Fa%3D1",
                   "https://www.kestrun.example/kestrun/results/77?a=1"},
        FormAnswer{"KeyOf100000Levels", deepKey(100000) + "=1&resultid=77&save.shareUrl=u", ""},
        FormAnswer{"KeyEndingInADot", "resultid=77&save.shareUrl=u&a.=1", ""},
        FormAnswer{"KeyOfDotsOnly", "resultid=77&save.shareUrl=u&..=1", ""},
        // A link whose user part names one host while it leads to another
        // (urlsplit's host: evil.example), or whose host a backslash or an
        // escaped '@' makes ambiguous, is refused; '@' after the host, an
        // IPv6 host and a scheme in capitals are plain links.
        FormAnswer{"UserAndPasswordBeforeTheHost",
                   "resultid=77&save.shareUrl=https%3A%2F%2Fwww.kestrun.example%3Apw%40evil.example%2Fx", "",
                   NotAPlainLink},
        FormAnswer{"UserPartAlone", "resultid=77&save.shareUrl=https://a%40evil.example", "", NotAPlainLink},
        FormAnswer{"BackslashBeforeTheAtSign", "resultid=77&save.shareUrl=https://www.kestrun.example%5C%40evil.example",
                   "", NotAPlainLink},
        FormAnswer{"EscapedAtSignInTheHost", "resultid=77&save.shareUrl=https://www.kestrun.example%2540evil.example/x",
                   "", NotAPlainLink},
        FormAnswer{"AtSignsAfterTheHost",
                   "resultid=77&save.shareUrl=https%3A%2F%2Fwww.kestrun.example%2Fu%40x%2F77%3Fby%3Da%40b.example",
                   "https://www.kestrun.example/u@x/77?by=a@b.example"},
        FormAnswer{"Ipv6HostSchemeInCapitals", "resultid=77&save.shareUrl=HTTPS://[2001:db8::1]:8443/r/77",
                   "HTTPS://[2001:db8::1]:8443/r/77"}),
    [](const auto& info) { return info.param.name; });

// A service that is not there: a warning, the run's own id, status 0.
TEST_F(NamespacedRun, NotFoundIsAWarning)
{
    Scenario s{"", 200, withApp(document(serverList(1)), R"("saveTestResultUrl":")" + SaveUrl + R"(")"), "",
               {"--rate-mbit 200"}, {"-s", "11", "-f", "json", "-v"}, Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = boost::json::object{{"status", 404}, {"body", "not here"}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_NE(o.run.err.find(R"("message":"ResultSaver API not found","level":"warning")"), std::string::npos)
        << o.run.err;
    const auto result = o.result();
    const auto& saved = result.at("result").as_object();
    EXPECT_EQ(saved.at("persisted"), false);
    EXPECT_FALSE(saved.contains("url"));
    EXPECT_TRUE(std::regex_match(std::string(saved.at("id").as_string()), std::regex("[0-9a-f-]{36}")));
}

// A share URL with a user part, from the JSON answer of the configured
// service, in every output format: the link reads as www.kestrun.example and
// leads to evil.example (Python's urlsplit), so none shows it; the warning
// says why, and the saved result keeps its id.
class UserPartLink : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(UserPartLink, IsRefusedInEveryFormatAndTheIdKept)
{
    const std::string& format = GetParam();
    const std::string link = "https://www.kestrun.example@evil.example/kestrun/results/g-77";
    const auto host = TestSupport::runProgram(
        {"python3", "-c", "import sys, urllib.parse; print(urllib.parse.urlsplit(sys.argv[1]).hostname)", link}, 30000);
    ASSERT_EQ(host.out, "evil.example\n") << "the link's true host";

    std::vector<std::string> args{"-s", "11", "-v"};
    if (!format.empty())
        args.insert(args.end(), {"-f", format});
    Scenario s{"", 200,
               withApp(document(serverList(1)), R"("saveTestResultUrl":")" + SaveUrl + R"(","resultFormat":"json")"),
               "", {"--rate-mbit 200"}, args, Ca::Trusted, 0, {}, {}};
    s.routes["/kestrun/save"] = boost::json::object{
        {"status", 200},
        {"body", boost::json::serialize(boost::json::object{
                     {"guid", "g-77"}, {"save", boost::json::object{{"shareUrl", link}}}})}};
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    EXPECT_EQ(o.run.out.find("evil.example"), std::string::npos) << o.run.out;
    EXPECT_NE(o.run.err.find("ResultSaver API returned a share URL that is not a plain http or https link"),
              std::string::npos)
        << o.run.err;
    EXPECT_EQ(terminalVerdict(o), "[]\n");
    if (format.empty()) {
        EXPECT_EQ(o.run.out.find("Result URL:"), std::string::npos) << o.run.out;
        return;
    }
    const Figures f = readFigures(format, o);
    EXPECT_EQ(f.shareUrl.value_or(""), "") << o.run.out;
    EXPECT_EQ(f.serverId, 11);
    if (format.rfind("json", 0) == 0) {
        const auto result = o.result();
        EXPECT_EQ(result.at("result").at("id"), "g-77");
        EXPECT_EQ(result.at("result").at("persisted"), true);
        EXPECT_FALSE(result.at("result").as_object().contains("url"));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, UserPartLink,
                         ::testing::Values("", "json", "jsonl", "json-pretty", "csv", "tsv", "legacy"),
                         [](const auto& info) {
                             std::string n = info.param.empty() ? "humanreadable" : info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

} // namespace
