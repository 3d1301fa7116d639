// Whole runs of the real kestrun binary against servers whose list entry
// carries a URL: they are measured over plain HTTP, on port 80 of the
// server's host, by the reference test server's web port or by an
// independent peer on Python's http.server. Each run's figures are checked
// against what the server logged it sent and received.
#include "common/DelayLine.h"
#include "common/Percentiles.h"
#include "common/Tries.h"
#include "e2e/Figures.h"
#include "e2e/World.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace E2e;

// ts-one's entry with the URL of its web directory; the line protocol on
// 8081 still answers server selection.
std::string legacyList(int count = 1)
{
    std::string list = serverList(count);
    const std::string first = R"("id":11,)";
    list.replace(list.find(first), first.size(),
                 first + R"("url":"http://ts-one.kestrun.example/legacy/upload",)");
    return list;
}

// The shared short document (3 s per direction) with other engine settings.
std::string legacyDocument(const std::string& servers, int threadCount = 2, bool uploadFirst = false)
{
    std::string text = document(servers);
    const std::string threads = R"("threadCount":2)";
    text.replace(text.find(threads), threads.size(),
                 R"("threadCount":)" + std::to_string(threadCount) + (uploadFirst ? R"(,"isUploadFirst":true)" : ""));
    return text;
}

// 100 Mbit/s per connection, 20 ms before each latency answer.
const std::string Paced = "--http-port 80 --rate-mbit 100 --http-delay-ms 20";

// The HTTP connections a test server logged when they ended.
std::vector<boost::json::object> httpConnections(const Outcome& o, int port)
{
    std::vector<boost::json::object> found;
    for (auto& r : o.log("ts-" + std::to_string(port) + ".log"))
        if (r.at("event") == "connection" && r.at("kind") == "http")
            found.push_back(r);
    return found;
}

std::int64_t httpTotal(const Outcome& o, int port, const char* key)
{
    std::int64_t sum = 0;
    for (auto& c : httpConnections(o, port))
        sum += c.at(key).to_number<std::int64_t>();
    return sum;
}

int downloadConnections(const Outcome& o, int port)
{
    const auto all = httpConnections(o, port);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const boost::json::object& c) {
        return c.at("downloadBytes").to_number<std::int64_t>() > 0;
    }));
}

// What the peer's kernel received on the connections that carried POSTs,
// their requests' headers included: the upload counts what that kernel
// acknowledged, also of a POST that the peer closed its connection on
// unread (the client then sends it again on a new connection) and of the
// POST cut off at the stage's end.
// connections: how many there were.
std::int64_t postConnectionsReceived(const Outcome& o, int* connections = nullptr)
{
    return peerReceivedByPosts(o.log("http_peer_tcp.log"), connections);
}

// A run against the independent peer on Python's http.server (server 31,
// at ts-two's address), which serves the world's folder www/ and answers
// the latency document.
Scenario peerScenario(const std::vector<std::string>& args, int status)
{
    const std::string list =
        R"([{"id":31,"host":"ts-two.kestrun.example:8082","url":"http://ts-two.kestrun.example/kestrun/upload",)"
        R"("name":"Peer","sponsor":"Python","country":"Norway"}])";
    Scenario s{"", 200, legacyDocument(list), "", {}, args, Ca::Trusted, status, {}, {}};
    s.files = {{"http_peer", "80 www"}, {"www/kestrun/latency.txt", "test=test\n"}};
    return s;
}

// The scenario's configuration with that many latency requests.
void setLatencyRequests(Scenario& s, int count)
{
    const std::string engine = R"("engine":{)";
    s.configBody.insert(s.configBody.find(engine) + engine.size(),
                        R"("suite":{"testStage":{"latency":{"pingCount":)" + std::to_string(count) + "}}},");
}

Outcome runChecked(const Scenario& s)
{
    Outcome o = runScenario(s);
    EXPECT_FALSE(o.run.timedOut);
    return o;
}

class LegacyHttpFormats : public NamespacedRun, public ::testing::WithParamInterface<std::string> {};

// The figures of every output format against the test server's own log: the
// latency its delay gives, the download its pace gives (two connections of
// 12.5 MB/s), never more than it sent, and the upload it received.
TEST_P(LegacyHttpFormats, FiguresAgreeWithTheTestServer)
{
    const std::string format = GetParam();
    // Each latency answer held 100 ms here.
    const Scenario s{"", 200, legacyDocument(legacyList()), "", {Paced + " --http-delay-ms 100"},
                     {"-s", "11", "-f", format}, Ca::Trusted, 0, {}, {}};
    // The latency is the mean of five GETs, each over a new connection from a
    // new request thread: never below the server's 100 ms and about 101.6 ms
    // on an idle machine, but up to 140 ms more per request when every core
    // is busy several times over under AddressSanitizer, while their sum
    // would be over 500 ms; and the test server's pace slips on a starved
    // machine. So the run gets three tries to meet both; a client that
    // measures wrongly (no latency at all, the sum for the mean, or the
    // download's error page counted as speed) misses on every one.
    Outcome o;
    Figures f;
    std::string misses;
    for (int attempt = 0; attempt < 3; ++attempt) {
        o = runChecked(s);
        ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
        f = readFigures(format, o);
        if (f.latencyMs >= 100.0 && f.latencyMs < 400.0 && std::abs(f.downloadBytesPerSecond - 25e6) <= 25e6 * 0.05)
            break;
        misses += " " + std::to_string(f.latencyMs) + " ms/" + std::to_string(f.downloadBytesPerSecond) + " B/s";
    }
    EXPECT_EQ(f.serverId, 11);
    EXPECT_GE(f.latencyMs, 100.0) << "earlier tries:" << misses;
    EXPECT_LT(f.latencyMs, 400.0) << "earlier tries:" << misses;
    EXPECT_NEAR(f.downloadBytesPerSecond, 25e6, 25e6 * 0.05) << "earlier tries:" << misses;
    EXPECT_GT(f.uploadBytesPerSecond, 0.0);
    if (f.downloadBytes) {
        EXPECT_GT(*f.downloadBytes, 0);
        EXPECT_LE(*f.downloadBytes, httpTotal(o, 8081, "downloadBytes"));
    }
    if (f.uploadBytes) {
        // What the server took in (requests' headers included) up to the
        // stage's end, where the POST under way was cut off: what it read
        // and what its kernel held are at most a few socket buffers apart.
        EXPECT_NEAR(static_cast<double>(*f.uploadBytes), static_cast<double>(httpTotal(o, 8081, "bytesReceived")),
                    16.0 * 1024 * 1024);
    }
    EXPECT_EQ(downloadConnections(o, 8081), 2);
}

INSTANTIATE_TEST_SUITE_P(Formats, LegacyHttpFormats,
                         ::testing::Values("json", "jsonl", "json-pretty", "csv", "tsv", "legacy"),
                         [](const auto& info) {
                             std::string n = info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

// Selection over the line protocol picks the quicker server, whose entry
// has a URL: it is then measured over HTTP only, and the person at the
// terminal sees the usual three result lines.
TEST_F(NamespacedRun, SelectionThenHttpInHumanReadableForm)
{
    const Scenario s{"",
                     200,
                     legacyDocument(legacyList(2)),
                     "",
                     {"--ping-delay-ms 4 " + Paced, "--ping-delay-ms 40"},
                     {},
                     Ca::Trusted,
                     0,
                     {},
                     {"     Server: Sponsor one - Oslo (id = 11)", "    Latency: ", "   Download: ", "     Upload: "}};
    const Outcome o = runChecked(s);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    for (const auto& part : s.outParts)
        EXPECT_NE(o.run.out.find(part), std::string::npos) << part << "\n--- stdout:\n" << o.run.out;
    EXPECT_GT(o.total(8081, "bytesReceived"), 0) << "selection pinged the server";
    EXPECT_EQ(o.total(8081, "downloadBytes"), 0) << "no line-protocol transfer";
    EXPECT_GT(httpTotal(o, 8081, "downloadBytes"), 0);
    EXPECT_GT(httpTotal(o, 8081, "uploadBytes"), 0);
    EXPECT_EQ(o.total(8082, "downloadBytes"), 0);
}

// With isUploadFirst the upload runs, and is reported, before the download.
TEST_F(NamespacedRun, UploadFirstReversesTheDirections)
{
    const Scenario s{"", 200, legacyDocument(legacyList(), 2, true), "", {Paced}, {"-s", "11"}, Ca::Trusted,
                     0, {}, {}};
    const Outcome o = runChecked(s);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    const auto upload = o.run.out.find("     Upload: ");
    const auto download = o.run.out.find("   Download: ");
    ASSERT_NE(upload, std::string::npos) << o.run.out;
    ASSERT_NE(download, std::string::npos) << o.run.out;
    EXPECT_LT(upload, download) << o.run.out;

    std::int64_t firstUpload = INT64_MAX, firstDownload = INT64_MAX;
    for (auto& c : httpConnections(o, 8081)) {
        const auto start = c.at("startUs").to_number<std::int64_t>();
        if (c.at("uploadBytes").to_number<std::int64_t>() > 0)
            firstUpload = std::min(firstUpload, start);
        if (c.at("downloadBytes").to_number<std::int64_t>() > 0)
            firstDownload = std::min(firstDownload, start);
    }
    EXPECT_LT(firstUpload, firstDownload);
}

// A refused resource: the latency and the upload end the run with status 2
// and their own error line (once, though two upload workers meet it); a
// refused download leaves nothing measured, which is status 1, and no
// download result is shown; the stage that failed is shown as failed, as
// in a run over the line protocol.
TEST_F(NamespacedRun, RefusedResourcesEndWithTheirStatus)
{
    struct Case {
        std::string knob;
        int status;
        std::vector<std::string> errLines;
        bool downloadShown;
        std::string failedStage;
    } cases[] = {
        {"latency=404", 2, {"[error] HTTPLatency - Latency document not found (HTTP_LATENCY_ERROR)"}, false,
         "Latency"},
        {"upload=500", 2, {"[error] HTTPUpload - Cannot retrieve upload document, status 500 (HTTP_UPLOAD_ERROR)"}, true,
         "Upload"},
        {"download=404",
         1,
         {"[error] Cannot retrieve download document, status 404 (HTTP_DOWNLOAD_ERROR)",
          "[error] Error during the test: Cannot retrieve download document, status 404 (HTTP_DOWNLOAD_ERROR)"},
         false,
         "Download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.knob);
        const Scenario s{"", 200, legacyDocument(legacyList()), "", {Paced + " --http-status " + c.knob},
                         {"-s", "11"}, Ca::Trusted, c.status, {}, {}};
        const Outcome o = runChecked(s);
        EXPECT_EQ(o.run.exitStatus, c.status) << o.err << o.run.out;
        for (const auto& line : c.errLines)
            EXPECT_NE(("\n" + o.err).find("\n" + line + "\n"), std::string::npos) << line << "\n" << o.err;
        if (c.status == 2) {
            const auto first = o.err.find(c.errLines[0]);
            EXPECT_EQ(o.err.find(c.errLines[0], first + 1), std::string::npos) << "reported twice:\n" << o.err;
        }
        EXPECT_EQ(std::regex_search(o.run.out, std::regex("   Download: +[0-9]")), c.downloadShown) << o.run.out;
        EXPECT_TRUE(std::regex_search(o.run.out, std::regex(" " + c.failedStage + ": FAILED"))) << o.run.out;
    }
}

// threadCount is bounded to what the test can sample: 1 to 10 connections;
// a value outside the setting's 8-bit range loads as 1, with the warning too.
TEST_F(NamespacedRun, ThreadCountIsBoundedToOneToTen)
{
    struct Case {
        int configured;
        int connections;
    } cases[] = {{0, 1}, {11, 10}, {255, 10}, {1000, 1}, {-1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        const Scenario s{"", 200, legacyDocument(legacyList(), c.configured), "", {Paced},
                         {"-s", "11", "-v", "-f", "json"}, Ca::Trusted, 0, {}, {}};
        const Outcome o = runChecked(s);
        ASSERT_EQ(o.run.exitStatus, 0) << o.run.err;
        EXPECT_EQ(downloadConnections(o, 8081), c.connections);
        const std::string warning = "threadCount " + std::to_string(c.configured) +
                                    " is out of range for the HTTP test; using " + std::to_string(c.connections);
        EXPECT_NE(o.run.err.find(warning), std::string::npos) << o.run.err;
    }
}

// A peer the project did not write: Python's http.server serving an 8 MB
// file on port 80, and answering each POST with the bytes it read.
TEST_F(NamespacedRun, PlainHttpPeerAgreesWithTheClient)
{
    std::string image(8 * 1000 * 1000, '\0');
    std::mt19937 random(21);
    for (char& byte : image)
        byte = static_cast<char>(random());
    Scenario s = peerScenario({"-s", "31", "-f", "json"}, 0);
    s.files["www/kestrun/random4000x4000.jpg"] = image;
    const Outcome o = runChecked(s);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;

    std::int64_t sent = 0, received = 0;
    int gets = 0;
    for (auto& r : o.log("http_peer.log")) {
        if (r.at("method") == "GET" && r.at("path") == "/kestrun/random4000x4000.jpg") {
            sent += r.at("sent").to_number<std::int64_t>();
            ++gets;
        }
        if (r.at("method") == "POST")
            received += r.at("received").to_number<std::int64_t>();
    }
    const auto result = o.result();
    EXPECT_EQ(result.at("server").at("id"), 31);
    const auto downloaded = result.at("download").at("bytes").to_number<std::int64_t>();
    EXPECT_GT(downloaded, 0);
    EXPECT_LE(downloaded, sent);
    EXPECT_GE(gets, 2) << "both connections asked for the file";
    EXPECT_GT(received, 0);
    // What the peer's kernel received on the connections of the POSTs, their
    // headers included: the client counts what that kernel acknowledged, up
    // to the stage's end (loopback loses nothing; what was on its way when
    // the last POST was cut off is at most a send buffer).
    const std::int64_t arrived = postConnectionsReceived(o);
    const auto uploaded = result.at("upload").at("bytes").to_number<std::int64_t>();
    EXPECT_LE(uploaded, arrived);
    EXPECT_GE(uploaded, arrived - 4 * 1024 * 1024);
    EXPECT_GE(uploaded, received - 4 * 1024 * 1024) << "against the bodies the peer read";
    EXPECT_GT(result.at("ping").at("latency").to_number<double>(), 0.0);
}

// A wrapper for runWrapped: the tool of tests/tools with its arguments runs
// first in the world (its output to `output` in the world's folder), then
// kestrun.
std::function<std::vector<std::string>(const std::string&)> pythonToolFirst(const std::string& toolAndArguments,
                                                                           const std::string& output)
{
    return [=](const std::string& dir) {
        return std::vector<std::string>{"bash", "-c",
                                        "python3 \"$KESTRUN_TOOLS_DIR\"/" + toolAndArguments + " >\"$0/" + output +
                                            "\" && exec \"$@\"",
                                        dir};
    };
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The mean round trip of the pings across the world's delay line.
double pingMeanMs(const Outcome& o)
{
    const double mean = pingSummary(o).avg;
    EXPECT_GT(mean, 0.0) << readFile(o.dir + "/ping.txt");
    return mean;
}

class LegacyHttpOverADelayLine : public DelayLineRun {};

// Across a line of 10 ms each way, as a user's link has a round trip: the
// latency is one round trip (a request over a kept connection), not two
// (a handshake first); the server sees one connection per worker and one
// for the latency requests; and the upload moves at least 0.8 times what
// Python's keep-alive client moves posting the same bodies over as many
// connections across the same line, just before.
TEST_F(LegacyHttpOverADelayLine, KeptConnectionsGiveOneRoundTripAndAKeepAliveUpload)
{
    Scenario s{"", 200, legacyDocument(legacyList(2)), "", {"--http-port 80", "--http-port 8080"},
               {"-s", "11", "-f", "json"}, Ca::Trusted, 0, {}, {}};
    s.files = {{"delay_line", "10"}};
    const auto pythonFirst = pythonToolFirst("keepalive_upload.py --connections 2 --seconds 3 "
                                             "--url http://ts-two.kestrun.example:8080/legacy/upload",
                                             "python_upload.json");
    // The latency and the rates are the programs' own round trips and a
    // busy machine stretches some of them: three tries to meet both bounds.
    Outcome o;
    Figures f;
    double ping = 0, python = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        o = runWrapped(s, pythonFirst);
        ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
        f = readFigures("json", o);
        ping = pingMeanMs(o);
        python = boost::json::parse(readFile(o.dir + "/python_upload.json")).at("bytesPerSecond").to_number<double>();
        std::printf("delay line 10 ms: ping mean %.2f ms, latency %.2f ms; upload %.2f MB/s, http.client %.2f MB/s\n",
                    ping, f.latencyMs, f.uploadBytesPerSecond / 1e6, python / 1e6);
        if (f.latencyMs <= 1.25 * ping && f.uploadBytesPerSecond >= 0.8 * python)
            break;
    }
    EXPECT_GE(f.latencyMs, 20.0) << "never less than the line's round trip";
    EXPECT_LE(f.latencyMs, 1.25 * ping);
    EXPECT_GE(f.uploadBytesPerSecond, 0.8 * python);

    const auto all = httpConnections(o, 8081);
    const auto uploads = std::count_if(all.begin(), all.end(), [](const boost::json::object& c) {
        return c.at("uploadBytes").to_number<std::int64_t>() > 0;
    });
    const int downloads = downloadConnections(o, 8081);
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(uploads, 2);
    EXPECT_LE(static_cast<int>(all.size()) - downloads - uploads, 1) << "the latency requests share one connection";
    // Every POST of a connection came whole but its last, which the
    // stage's end may have cut off.
    for (const auto& c : all) {
        if (c.at("uploadBytes").to_number<std::int64_t>() > 0) {
            EXPECT_GE(c.at("uploadBytes").to_number<std::int64_t>(),
                      (c.at("requests").to_number<std::int64_t>() - 1) * 200882);
        }
    }
}

// The round trips (ms) that the latency stage logged ("Time elapsed", -vv).
std::vector<double> latencySamples(const Outcome& o)
{
    static const std::regex sample(R"(HTTP Latency stage - Thread: \d+, Time elapsed: (\d+))");
    std::vector<double> samples;
    for (auto m = std::sregex_iterator(o.run.err.begin(), o.run.err.end(), sample); m != std::sregex_iterator(); ++m)
        samples.push_back(std::stod((*m)[1].str()));
    return samples;
}

// Peers the project did not write that close kept connections of their
// own accord: a few milliseconds after each answer (sooner than the next
// request can reach them across the line's 40 ms round trip), or once a
// connection has been idle for 39 ms. The request that went into a
// connection the peer had closed goes again over a new one, and is timed
// from its going out on the connection that answered: as ping measures the
// line, and as Python's http.client measures the same peer over a new
// connection per request (on a busy machine the peer answers a new
// connection late by milliseconds, which both clients then see). Never that
// plus the wait on the dead connection, which put the latency at 45.4 to
// 76.5 ms here.
TEST_F(LegacyHttpOverADelayLine, PeersClosingKeptConnectionsLeaveTheLatencyAtOneRoundTrip)
{
    struct Case {
        const char* name;
        const char* answers;
    } cases[] = {
        {"closes 5 ms after each answer", R"({"close_kept": {"every": 1, "delay_ms": 5}})"},
        {"closes 20 ms after each answer", R"({"close_kept": {"every": 1, "delay_ms": 20}})"},
        {"closes connections idle for 39 ms", R"({"idle_timeout_ms": 39})"},
    };
    constexpr int LatencyRequests = 10;
    const auto pythonFirst = pythonToolFirst(
        "fresh_connection_latency.py --requests 10 --url http://ts-two.kestrun.example/kestrun/reference.txt",
        "reference.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = peerScenario({"-s", "31", "-f", "json", "-vv"}, 0);
        setLatencyRequests(s, LatencyRequests);
        s.files["www/kestrun/random4000x4000.jpg"] = std::string(1000 * 1000, 'i');
        s.files["www/kestrun/reference.txt"] = "test=test\n";
        s.files["http_answers.json"] = c.answers;
        s.files["delay_line"] = "20";
        // The median round trip, so that a request the busy machine delayed
        // moves nothing; and on one of three runs, as the machine's load
        // moves. The wait on the dead connection comes with every closed
        // one, so a client that counts it misses on every run.
        const std::string missed = TestSupport::missedOnEveryTry(3, [&]() -> std::string {
            const Outcome o = runWrapped(s, pythonFirst);
            if (o.run.exitStatus != 0)
                return "status " + std::to_string(o.run.exitStatus) + ": " + o.err;
            const Figures f = readFigures("json", o);
            const double ping = pingMeanMs(o);
            const double python =
                boost::json::parse(readFile(o.dir + "/reference.json")).at("medianMs").to_number<double>();
            const std::vector<double> samples = latencySamples(o);
            const double median = TestSupport::median(samples);
            std::set<std::string> connections;
            int answered = 0;
            for (auto& r : o.log("http_peer.log"))
                if (r.at("path") == "/kestrun/latency.txt" && r.at("status") == 200) {
                    connections.insert(boost::json::value_to<std::string>(r.at("client")));
                    ++answered;
                }
            std::printf("%s: ping mean %.2f ms, http.client median %.2f ms; latency %.2f ms (median %.0f), jitter "
                        "%.2f ms, %zu connections for %d answers\n",
                        c.name, ping, python, f.latencyMs, median, f.jitterMs, connections.size(), answered);
            EXPECT_EQ(answered, LatencyRequests);
            EXPECT_EQ(samples.size(), static_cast<size_t>(LatencyRequests));
            EXPECT_GE(f.latencyMs, 40.0) << "never less than the line's two 20 ms";
            // The peer did close connections under the requests.
            EXPECT_GE(connections.size(), 2u);
            const double reference = std::max(ping, python);
            if (median > 1.08 * reference)
                return "median " + std::to_string(median) + " ms against " + std::to_string(reference);
            return "";
        });
        EXPECT_EQ(missed, "");
    }
}

// A peer that sends 1 MiB of each download answer and then nothing more:
// the download is what arrived over the time that passed, never the speed
// of the burst.
TEST_F(NamespacedRun, StalledDownloadIsMeasuredOverTheWholeDirection)
{
    Scenario s = peerScenario({"-s", "31", "-f", "json"}, 0);
    s.files["http_answers.json"] = R"({"/kestrun/random4000x4000.jpg": {"length": 32000000, "stall_after": 1048576}})";
    const Outcome o = runChecked(s);
    ASSERT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    const Figures f = readFigures("json", o);
    ASSERT_TRUE(f.downloadBytes);
    EXPECT_EQ(*f.downloadBytes, 2 * 1048576) << "two connections, one burst each";
    std::printf("stalled download: %lld bytes, reported at %.0f B/s\n", static_cast<long long>(*f.downloadBytes),
                f.downloadBytesPerSecond);
    // The direction lasts its 3 s, give or take a pass of the sampler.
    EXPECT_LE(f.downloadBytesPerSecond, *f.downloadBytes / 3.0);
    EXPECT_GE(f.downloadBytesPerSecond, *f.downloadBytes / 4.0);
}

// A peer that answers the first upload POST and nothing after: the POSTs
// left unanswered are cut off at the direction's end, which ends the
// direction with what the peer's kernel took in over its time, status 0, as
// a download from a server that stalls; the worker with nothing answered
// costs nothing while another measured.
TEST_F(NamespacedRun, UploadAnsweredOnceIsMeasuredOverTheWholeDirection)
{
    Scenario s = peerScenario({"-s", "31", "-f", "json"}, 0);
    s.files["www/kestrun/random4000x4000.jpg"] = std::string(1000 * 1000, 'i');
    s.files["http_answers.json"] = R"({"/kestrun/upload": {"silent": true, "after": 1}})";
    const Outcome o = runChecked(s);
    ASSERT_EQ(o.run.exitStatus, 0) << o.err << o.run.out;
    std::int64_t confirmed = 0;
    for (auto& r : o.log("http_peer.log"))
        if (r.at("method") == "POST" && r.at("status") == 200)
            confirmed += r.at("received").to_number<std::int64_t>();
    EXPECT_EQ(confirmed, 200882);
    const Figures f = readFigures("json", o);
    ASSERT_TRUE(f.uploadBytes);
    // The answered POST, and the next one on its connection, which the
    // peer's kernel took in whole though no answer came.
    EXPECT_GT(*f.uploadBytes, 2 * confirmed);
    EXPECT_LE(*f.uploadBytes, postConnectionsReceived(o));
    // Over the direction's 3 s, give or take a pass of the sampler.
    EXPECT_LE(f.uploadBytesPerSecond, *f.uploadBytes / 3.0);
    EXPECT_GE(f.uploadBytesPerSecond, *f.uploadBytes / 4.0);
}

// A peer that answers the latency document or every POST with a redirect
// to the same address: the client follows a few redirects, and then ends
// the run with status 2, saying that there were too many, as the peer's
// own log shows: never an endless chain (some 2,000 requests here, until
// the headers of every answer together were too large for the HTTP
// library, which named that instead).
TEST_F(NamespacedRun, RedirectLoopsEndWithTooManyRedirects)
{
    struct Case {
        const char* path;
        int redirect;
        const char* context;
        const char* method;
    } cases[] = {
        {"latency.txt", 302, "HTTPLatency", "GET"},
        {"latency.txt", 307, "HTTPLatency", "GET"},
        {"upload", 302, "HTTPUpload", "POST"},
        {"upload", 308, "HTTPUpload", "POST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.redirect));
        Scenario s = peerScenario({"-s", "31"}, 2);
        s.files["www/kestrun/random4000x4000.jpg"] = std::string(1000 * 1000, 'i');
        s.files["http_answers.json"] =
            std::string(R"({"/kestrun/)") + c.path + R"(": {"redirect": )" + std::to_string(c.redirect) + "}}";
        const Outcome o = runChecked(s);
        EXPECT_EQ(o.run.exitStatus, 2) << o.err << o.run.out;
        const std::string line = std::string("[error] ") + c.context +
                                 " - Too many redirects: the server redirected the request more than 10 times, the "
                                 "last time to http://ts-two.kestrun.example/kestrun/" +
                                 c.path + " (UnknownException)";
        EXPECT_NE(("\n" + o.err).find("\n" + line + "\n"), std::string::npos) << line << "\n" << o.err;
        // Each request of the stage goes once and is redirected ten times;
        // for the upload, each of the two workers' first POST.
        int redirected = 0, accepted = 0;
        for (auto& r : o.log("http_peer.log")) {
            if (r.at("method") != c.method ||
                boost::json::value_to<std::string>(r.at("path")) != std::string("/kestrun/") + c.path)
                continue;
            redirected += r.at("status") == c.redirect;
            accepted += r.at("status") == 200;
        }
        EXPECT_EQ(accepted, 0);
        EXPECT_GE(redirected, 11);
        EXPECT_LE(redirected, c.method == std::string("GET") ? 11 : 22);
    }
}

// Answers that never end (plainly, or in chunks) or are far longer than
// their kind: the latency document and the upload's answer end the run
// with status 2 at once, the download's counts what it can use; and the
// client's peak memory stays under 50 MB throughout, as in a run against
// a well-behaved peer (the first, here). A sanitizer's own memory comes on
// top of that, so a sanitized build gets 50 MB more than that first run.
TEST_F(NamespacedRun, HostileAnswersEndWithTheirStatusInLittleMemory)
{
    const std::string image(4 * 1000 * 1000, 'i');
    const auto withImage = [&](int status) {
        Scenario s = peerScenario({"-s", "31"}, status);
        s.files["www/kestrun/random4000x4000.jpg"] = image;
        return s;
    };
    const auto [plain, plainKiB] = runMeasured(withImage(0));
    ASSERT_EQ(plain.run.exitStatus, 0) << plain.err << plain.run.out;
    std::printf("well-behaved peer: peak RSS %.1f MB\n", plainKiB / 1024.0);
    ASSERT_GT(plainKiB, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long boundKiB = plainKiB + 50 * 1024;
#else
    const long boundKiB = 50 * 1024;
    EXPECT_LT(plainKiB, boundKiB);
#endif

    const char* const answers[] = {R"({"endless": true})", R"({"chunked_endless": true})", R"({"length": 67108864})"};
    const char* const refused =
        "Failed writing received data to disk/application: the answer is larger than the limit of 65536 bytes "
        "(UnknownException)";
    struct Request {
        const char* path;
        int status;             // for the endless answers
        std::string errLine;
        int statusWhenOversized; // for the 64 MiB answer
    } requests[] = {
        {"latency.txt", 2, std::string("[error] HTTPLatency - ") + refused, 2},
        {"upload", 2, std::string("[error] HTTPUpload - ") + refused, 2},
        // Without a length the download has nothing it can use (1); a long
        // answer it only counts.
        {"random4000x4000.jpg", 1, "[error] Couldn't read Content-Length (HTTP_DOWNLOAD_ERROR)", 0},
    };
    for (const Request& r : requests) {
        for (const char* answer : answers) {
            SCOPED_TRACE(std::string(r.path) + " " + answer);
            const bool oversized = answer == answers[2];
            const int status = oversized ? r.statusWhenOversized : r.status;
            Scenario s = withImage(status);
            s.files["http_answers.json"] = std::string(R"({"/kestrun/)") + r.path + R"(": )" + answer + "}";
            const auto start = std::chrono::steady_clock::now();
            const auto [o, peakKiB] = runMeasured(s);
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(o.run.exitStatus, status) << o.err << o.run.out;
            if (status != 0) {
                EXPECT_NE(("\n" + o.err).find("\n" + r.errLine + "\n"), std::string::npos) << o.err;
            }
            std::printf("%s %s: status %d, peak RSS %.1f MB\n", r.path, answer, o.run.exitStatus, peakKiB / 1024.0);
            EXPECT_GT(peakKiB, 0);
            EXPECT_LT(peakKiB, boundKiB);
            // Well inside the latency request's own 15 s, and the run's 3 s
            // directions.
            EXPECT_LT(took, std::chrono::seconds(30));
        }
    }
}

// A peer that closes kept connections of its own accord, a few
// milliseconds after an answer and without a "Connection: close": the next
// request may already be on its way into the closing connection. That costs
// a new connection, never the run: status 0 and all three figures, with
// every latency request answered. Also an answer cut off in the middle of
// the download, which the download takes up again on a new connection.
TEST_F(NamespacedRun, PeerClosingKeptConnectionsCostsReconnectsOnly)
{
    struct Case {
        const char* name;
        std::string answers;
    } cases[] = {
        {"closes after every answer", R"({"close_kept": {"every": 1, "delay_ms": 5}})"},
        {"closes at once after every answer", R"({"close_kept": {"every": 1, "delay_ms": 0}})"},
        {"closes late after every answer", R"({"close_kept": {"every": 1, "delay_ms": 50}})"},
        {"closes after every third answer", R"({"close_kept": {"every": 3, "delay_ms": 5}})"},
        {"cuts every download answer short",
         R"({"/kestrun/random4000x4000.jpg": {"length": 4000000, "close_after": 1000000}})"},
    };
    constexpr int LatencyRequests = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = peerScenario({"-s", "31", "-f", "json"}, 0);
        setLatencyRequests(s, LatencyRequests);
        s.files["www/kestrun/random4000x4000.jpg"] = std::string(4 * 1000 * 1000, 'i');
        s.files["http_answers.json"] = c.answers;
        const Outcome o = runChecked(s);
        ASSERT_EQ(o.run.exitStatus, 0) << o.err << o.run.out;

        int latencyAnswers = 0;
        std::int64_t received = 0;
        for (auto& r : o.log("http_peer.log")) {
            latencyAnswers += r.at("path") == "/kestrun/latency.txt" && r.at("status") == 200;
            if (r.at("method") == "POST")
                received += r.at("received").to_number<std::int64_t>();
        }
        EXPECT_EQ(latencyAnswers, LatencyRequests);
        const auto result = o.result();
        EXPECT_GT(result.at("ping").at("latency").to_number<double>(), 0.0);
        EXPECT_GT(result.at("download").at("bytes").to_number<std::int64_t>(), 4000000) << "more than one answer";
        // Every body the peer read, and no more than its kernel took in:
        // also the POSTs sent into a connection the peer was closing, which
        // crossed the link and were sent again on a new one. The peer logs
        // its kernel's count before it closes: a POST that arrives in
        // between is acknowledged but not in the log, one per connection
        // at most.
        const auto uploaded = result.at("upload").at("bytes").to_number<std::int64_t>();
        int connections = 0;
        const std::int64_t arrived = postConnectionsReceived(o, &connections);
        EXPECT_GT(uploaded, 0);
        EXPECT_GE(uploaded, received);
        EXPECT_LE(uploaded, arrived + connections * std::int64_t{200882 + 1024});
    }
}

} // namespace
