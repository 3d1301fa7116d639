// Whole runs of the real kestrun binary against servers whose list entry
// carries a URL: they are measured over plain HTTP, on port 80 of the
// server's host, by the reference test server's web port or by an
// independent peer on Python's http.server. Each run's figures are checked
// against what the server logged it sent and received.
#include "e2e/Figures.h"
#include "e2e/World.h"

#include <algorithm>
#include <cmath>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <random>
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
        EXPECT_EQ(*f.uploadBytes, httpTotal(o, 8081, "uploadBytes"));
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
// download result is shown.
TEST_F(NamespacedRun, RefusedResourcesEndWithTheirStatus)
{
    struct Case {
        std::string knob;
        int status;
        std::vector<std::string> errLines;
        bool downloadShown;
    } cases[] = {
        {"latency=404", 2, {"[error] HTTPLatency - Latency document not found (HTTP_LATENCY_ERROR)"}, false},
        {"upload=500", 2, {"[error] HTTPUpload - Cannot retrieve upload document (HTTP_UPLOAD_ERROR)"}, true},
        {"download=404",
         1,
         {"[error] Cannot retrieve download document, status 404 (HTTP_DOWNLOAD_ERROR)",
          "[error] Error during the test"},
         false},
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
        EXPECT_EQ(o.run.out.find("   Download: ") != std::string::npos, c.downloadShown) << o.run.out;
    }
}

// threadCount is bounded to what the test can sample: 1 to 10 connections.
TEST_F(NamespacedRun, ThreadCountIsBoundedToOneToTen)
{
    struct Case {
        int configured;
        int connections;
    } cases[] = {{0, 1}, {11, 10}, {255, 10}};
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
    const std::string list =
        R"([{"id":31,"host":"ts-two.kestrun.example:8082","url":"http://ts-two.kestrun.example/kestrun/upload",)"
        R"("name":"Peer","sponsor":"Python","country":"Norway"}])";
    Scenario s{"", 200, legacyDocument(list), "", {}, {"-s", "31", "-f", "json"}, Ca::Trusted, 0, {}, {}};
    s.files = {{"http_peer", "80 www"},
               {"www/kestrun/latency.txt", "test=test\n"},
               {"www/kestrun/random4000x4000.jpg", image}};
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
    EXPECT_EQ(result.at("upload").at("bytes").to_number<std::int64_t>(), received);
    EXPECT_GT(result.at("ping").at("latency").to_number<double>(), 0.0);
}

} // namespace
