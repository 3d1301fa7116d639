// Result saving against the real HTTPS test service: the exact bytes of each
// body as the service received them, and what the saver makes of each kind
// of answer.
#include "cli/HostIdentity.h"
#include "cli/ResultSaveBody.h"
#include "cli/ResultSaver.h"
#include "cli/Version.h"
#include "cli/http/CurlRequestFactory.h"
#include "cli/http/HttpRequestOptions.h"
#include "ServiceFixture.h"
#include "common/HttpsService.h"
#include "common/TestCertificates.h"
#include "suite/Base64.h"
#include "suite/Logger.h"
#include "suite/http/QueryParameters.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stats/SuiteStats.h"
#include "suite/support/LogCapture.h"

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

using namespace Avemo::Kestrun;
namespace json = boost::json;
using Avemo::Http::percentEncode;

// Fixed run identifier put into the settings; the form body must carry it as uuid and the JSON
// body as guid.
const std::string RunId = "5E5C2B5A-0F7D-4C8B-9E3A-1B2C3D4E5F60";

// What the writer was told.
class RecordingWriter : public IEventListener {
public:
    // Every event except a persisted result is dropped, so a test sees only what the saver
    // reported as saved.
    void onLog(int, const std::string&, const std::string&, int, const std::string&) override {}
    void setResultId(const std::string&) override {}
    void onStageComplete(const Avemo::Reading&) override {}
    void onTestComplete(const TestResult&) override {}
    void onError(const std::string&, const Avemo::Error&) override {}
    void onServerSelected(const Avemo::ServerEntry&, const boost::optional<Avemo::PingDetails>&,
                          const std::string&) override
    {
    }
    // One entry per call, in call order: the result id and its share URL. An empty URL means the
    // link was missing or refused.
    void onResultPersisted(const std::string& id, const std::string& url) override
    {
        persisted.emplace_back(id, url);
    }
    // Read by save() right after the saver returns; an empty vector means nothing was reported as
    // persisted.
    std::vector<std::pair<std::string, std::string>> persisted;
};

// A result with every kind of value the bodies carry: counters unknown
// (0xFFFF), a jitter that has no exact binary form, a server-side upload of
// zero duration (left out), throughput samples and supplemental data.
TestResult fixedResult()
{
    TestResult r;
    r.latency.latency = 12.5;
    // 0.1 has no exact binary form, so the form body must spell it with 17 significant digits as
    // 0.10000000000000001, and the JSON reader must get back exactly 0.1.
    r.latency.jitter = 0.1;
    r.latency.duration = 480000;
    r.latency.startTime = "2024-05-06T07:08:09Z";
    r.latency.endTime = "2024-05-06T07:08:10Z";
    // Sent as 100000, which is 12500000 times 8 divided by 1000; in the same way the client
    // upload's 2500000 becomes 20000.
    r.download.speed = 12500000;
    r.download.duration = 3000000;
    r.download.bytes = 37500000;
    r.download.startTime = "2024-05-06T07:08:10Z";
    r.download.endTime = "2024-05-06T07:08:13Z";
    r.download.connectionCount = 4;
    // Each sample goes into the JSON as a pair of its third and first values, so this one becomes
    // [12500000,1000000].
    r.download.samples.push_back({1000000, 11, 12500000, 12500000});
    r.download.samples.push_back({2000000, 22, 25000000, 12500000});
    r.clientUpload.speed = 2500000;
    r.clientUpload.duration = 3000000;
    r.clientUpload.bytes = 7500000;
    r.clientUpload.connectionCount = 2;
    r.serverUpload.speed = 2400000;
    r.serverUpload.bytes = 7200000;
    // A zero duration makes the JSON body leave out upload.server altogether.
    r.serverUpload.duration = 0;
    // Shows up in the form body as uploadMethod=client.
    r.uploadMethod = TestResult::ClientUpload;
    r.config.serverId = 11;
    r.config.isp = "Loopback ISP";
    r.start.network.macAddress = "02:00:00:00:00:01";
    // The JSON body carries this as supplementalData; the form body cannot, and the saver logs two
    // warnings instead.
    Avemo::JsonTree extra;
    extra.put("site", "lab 7");
    r.supplementalData = extra;
    return r;
}

std::string md5Hex(const std::string& text)
{
    // EVP_MAX_MD_SIZE fits any digest OpenSSL makes; EVP_Digest writes the real size into length,
    // which is 16 bytes for MD5.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Digests the whole string in one call, with the default engine.
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i)
        out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

// s_service is a static fixture member, so one test service serves every test here, and what it
// records outlives a single test.
class ResultSaverTest : public CliTest::ServiceFixture {
protected:
    // Drops requests recorded by earlier tests, so requests() lists only this test's requests.
    void SetUp() override { s_service->clearRequests(); }

    // Maps each path to the answer served there: status, body or body_file, content_type and
    // headers.
    static void routes(const json::object& routes) { s_service->setRoutes(routes); }
    static std::vector<json::object> requests() { return s_service->requests(); }

    // Saves the result to path on the service; returns what the writer got.
    std::vector<std::pair<std::string, std::string>> save(const std::string& path, const std::string& format,
                                                          const TestResult& result = fixedResult(),
                                                          const std::string& url = "")
    {
        AppSettings settings;
        // An empty url aims at path on the test service; a full URL is used as given, as for the
        // unreachable port further down.
        settings.saveTestResultUrl = url.empty() ? s_service->url(path) : url;
        settings.resultFormat = format;
        // The ampersand and blanks check percent-encoding: the form body must carry
        // Acme%20%26%20Co.
        settings.customerName = "Acme & Co";
        settings.runId = RunId;
        auto writer = boost::make_shared<RecordingWriter>();
        // A new saver per call. Its reports are complete when save() returns, since persisted is
        // read right after.
        ResultSaver(settings, boost::make_shared<Avemo::Http::CurlRequestFactory>(s_options), writer).save(result);
        return writer->persisted;
    }

};

// A JSON answer with a guid and a share URL, which save() must report as the pair G-1 and that
// URL.
const json::object SavedAnswer{{"status", 200},
                               {"body", R"({"guid":"G-1","save":{"shareUrl":"https://www.kestrun.example/r/G-1"}})"}};

TEST_F(ResultSaverTest, FormBodyByteForByte)
{
    routes({{"/save", SavedAnswer}});
    KestrunTest::LogCapture log;
    // The form format cannot carry supplemental data, hence the two warnings counted below.
    const auto persisted = save("/save", "form");
    ASSERT_EQ(persisted.size(), 1u);
    EXPECT_EQ(persisted[0], std::make_pair(std::string("G-1"), std::string("https://www.kestrun.example/r/G-1")));
    EXPECT_EQ(log->count(Avemo::LogWarning, "Provided supplemental data not persisted due to legacy save API used."),
              1u);
    EXPECT_EQ(log->count(Avemo::LogWarning, "Contact Avemo to move to new JSON API."), 1u);

    // uname supplies the os, release, deviceVersion and model values the form body must carry.
    utsname host{};
    ASSERT_EQ(uname(&host), 0);
    // The host identifier gives the token, which is percent-encoded twice in the body, and the
    // sid, which is sent as it is.
    const auto [token, sid] = hashedIdentifier(hostName());
    // The initiation field reads user if standard input, output or error is a terminal, and
    // background otherwise, so the expectation follows how the test is run.
    const bool terminal = isatty(0) || isatty(1) || isatty(2);
    // Keys in byte order; 0xFFFF counters as -1; doubles with 17 digits.
    const std::string expected =
        "&customer=Acme%20%26%20Co&deviceVersion=" + percentEncode(host.version) +
        "&download=100000&downloadBytes=37500000&downloadDuration=3000000&hash=" + md5Hex("20000-100000-vek") +
        "&hid=" + percentEncode(percentEncode(token)) + "&initiation=" + (terminal ? "user" : "background") +
        "&jitter=0.10000000000000001&macaddr=02%3A00%3A00%3A00%3A00%3A01&model=" + percentEncode(host.machine) +
        "&os=" + percentEncode(host.sysname) + "&ping=12.5&plossRecv=-1&plossSent=-1&release=" +
        percentEncode(host.release) + "&serverid=11&sid=" + sid +
        "&upload=20000&uploadBytes=7500000&uploadDuration=3000000&uploadMethod=client&uuid=" + RunId;

    // One save makes exactly one request to the service.
    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("method"), "POST");
    EXPECT_EQ(seen[0].at("content_type"), "application/x-www-form-urlencoded");
    // Content-Length must match the byte count of the expected body, including its leading
    // ampersand.
    EXPECT_EQ(seen[0].at("content_length"), std::to_string(expected.size()).c_str());
    // Compared as Base64 so that every byte, printable or not, must match; the plain body is shown
    // only on failure.
    EXPECT_EQ(seen[0].at("body_base64"),
              Avemo::bytesToBase64(reinterpret_cast<const uint8_t*>(expected.data()), expected.size()).c_str())
        << "received: " << seen[0].at("body") << "\nexpected: " << expected;
    // The user agent needs only to contain the platform string, wherever it stands.
    EXPECT_NE(std::string(seen[0].at("user_agent").as_string()).find(kUserAgentPlatform), std::string::npos);
}

TEST_F(ResultSaverTest, JsonBodyMembersInOrder)
{
    routes({{"/save", SavedAnswer}});
    KestrunTest::LogCapture log;
    // One id is reported, and with the JSON body no warning about supplemental data is logged.
    EXPECT_EQ(save("/save", "json").size(), 1u);
    EXPECT_EQ(log->countContaining("supplemental"), 0u);

    const auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("content_type"), "application/json");
    // boost::json::object keeps members in insertion order, so walking it gives the order in which
    // the saver wrote them.
    const json::object body = json::parse(seen[0].at("body").as_string()).as_object();
    std::vector<std::string> keys;
    for (const auto& member : body)
        keys.emplace_back(member.key());
    // The top-level order is checked, not just the content; loadedLatency is not in the list
    // because fixedResult has no measurements.
    EXPECT_EQ(keys, (std::vector<std::string>{"guid", "hash", "download", "upload", "latency", "ping", "packetLoss",
                                              "device", "app", "config", "start", "end", "serverSelection",
                                              "supplementalData"}));
    EXPECT_EQ(body.at("guid"), RunId.c_str());
    // The same hash as in the form body: MD5 of the upload and download figures, 20000 and 100000,
    // joined with a fixed suffix.
    EXPECT_EQ(body.at("hash"), md5Hex("20000-100000-vek").c_str());

    const json::object& download = body.at("download").at("client").as_object();
    std::vector<std::string> downloadKeys;
    for (const auto& member : download)
        downloadKeys.emplace_back(member.key());
    EXPECT_EQ(downloadKeys, (std::vector<std::string>{"speed", "bytes", "duration", "startTimestamp", "endTimestamp",
                                                      "scaling", "samples"}));
    // 100000 comes from the 12500000 set in fixedResult, as in the form body.
    EXPECT_EQ(download.at("speed"), 100000);
    EXPECT_EQ(download.at("bytes"), 37500000);
    // finalConns takes the download's connectionCount of 4.
    EXPECT_EQ(download.at("scaling").at("finalConns"), 4);
    // Samples appear in the order they were pushed.
    EXPECT_EQ(json::serialize(download.at("samples")), "[[12500000,1000000],[25000000,2000000]]");
    // The server upload's bytes and speed are set, yet its zero duration alone removes it.
    EXPECT_FALSE(body.at("upload").as_object().contains("server")) << "a zero-duration server upload is left out";
    EXPECT_EQ(body.at("upload").at("client").at("speed"), 20000);

    // latency.min takes the measured latency of 12.5.
    EXPECT_EQ(body.at("latency").at("min").as_double(), 12.5);
    EXPECT_EQ(body.at("latency").at("jitter").as_double(), 0.1) << "17 significant digits read back exactly";
    // ping.duration takes latency.duration unchanged.
    EXPECT_EQ(body.at("ping").at("duration"), 480000);
    // The five counters are left unset in fixedResult; each reads back as -1, whether it is
    // written as an integer or a double.
    for (const char* counter : {"maxIdReceived", "duplicatePackets", "sent", "received", "lost"})
        EXPECT_EQ(body.at("packetLoss").at(counter).to_number<double>(), -1.0) << counter;
    EXPECT_EQ(body.at("device").at("platform"), "cli");
    EXPECT_EQ(body.at("app").at("platform"), kUserAgentPlatform);
    // The platform string is 64 characters long and goes both into the user agent and into
    // app.platform.
    EXPECT_EQ(std::string(kUserAgentPlatform).size(), 64u);
    EXPECT_EQ(body.at("app").at("version"), "1.1.0.75");
    // serverId 11 lands under config.server.id.
    EXPECT_EQ(body.at("config").at("server").at("id"), 11);
    EXPECT_EQ(body.at("start").at("network").at("macAddress"), "02:00:00:00:00:01");
    EXPECT_EQ(body.at("supplementalData").at("site"), "lab 7");
}

// A hash made only of digits would be unquoted into a 32-digit number by the
// JSON clean-up, which readers round; identifiers stay strings.
TEST_F(ResultSaverTest, IdentifiersStayStrings)
{
    TestResult result = fixedResult();
    // A digits-only guid and a 32-digit hash, both of which would lose digits or form if written
    // as JSON numbers.
    DeviceInfo device = describeDevice(result, "12345", "12345678901234567890123456789012");
    // A leading zero that a number would drop.
    device.sid = "0042";
    device.release = "6";
    // The body is built straight from the device description, without contacting the service.
    const json::object body = json::parse(buildJsonSaveBody(device)).as_object();
    EXPECT_EQ(body.at("hash"), "12345678901234567890123456789012");
    EXPECT_EQ(body.at("guid"), "12345");
    EXPECT_EQ(body.at("device").at("sid"), "0042");
    EXPECT_EQ(body.at("device").at("release"), "6");
}

TEST_F(ResultSaverTest, LoadedLatencyMeasurementsAreSaved)
{
    using namespace Avemo::EngineStats;
    TestResult result = fixedResult();
    // Statistics with no measurements yet; the body must then have no loadedLatency member.
    result.suiteStats = boost::make_shared<SuiteStats>(boost::make_shared<Avemo::Posix::ThreadFactory>());
    // The body built later from this same device shows measurements added afterwards, so they are
    // read when the body is built, not here.
    const DeviceInfo device = describeDevice(result, RunId, "h");
    EXPECT_FALSE(json::parse(buildJsonSaveBody(device)).as_object().contains("loadedLatency"));

    // Two download measurements. Going by the assertions, the first argument is the id, the second
    // the sendTime and the third the latency.
    result.suiteStats->addLoadedLatency(LoadedLatency::MeasurementType::TcpDownload,
                                        {LoadedLatency::Measurement(1, 1700000000000, 21.25, 0.5),
                                         LoadedLatency::Measurement(2, 1700000000100, 19.5, 0)});
    result.suiteStats->addLoadedLatency(LoadedLatency::MeasurementType::TcpUpload,
                                        {LoadedLatency::Measurement(3, 1700000000200, 30.125, 0)});
    const json::object body = json::parse(buildJsonSaveBody(device)).as_object();
    ASSERT_TRUE(body.contains("loadedLatency"));
    const json::object& loaded = body.at("loadedLatency").as_object();
    // One member per measurement type added, named tcpDownload and tcpUpload.
    ASSERT_EQ(loaded.size(), 2u);
    const json::array& download = loaded.at("tcpDownload").as_array();
    ASSERT_EQ(download.size(), 2u);
    EXPECT_EQ(download[0].at("id"), 1);
    EXPECT_EQ(download[0].at("latency").to_number<double>(), 21.25);
    EXPECT_EQ(download[1].at("sendTime"), 1700000000100);
    EXPECT_EQ(loaded.at("tcpUpload").as_array()[0].at("latency").to_number<double>(), 30.125);
}

TEST_F(ResultSaverTest, AnswersOfTheService)
{
    // 204800 spaces plus one; the oversized case expects the transfer to fail while writing the
    // received data.
    const std::string big(204801, ' ');
    // A byte that is not valid UTF-8 goes into a file served through body_file rather than into
    // the route's JSON body.
    const std::string strayByte = TestSupport::makeTempDir("answer") + "/stray-byte";
    std::ofstream(strayByte) << "resultid=G\xff" << "1&save.shareUrl=u";
    // 37000 parts of "a." followed by "b" make a form key 37001 path levels deep.
    std::string deepKey;
    for (int i = 0; i < 37000; ++i)
        deepKey += "a.";
    struct Case {
        std::string name;
        json::object route; // served at /save
        std::string id;     // persisted id; empty: none
        std::string url;
        std::string warning; // the start of the warning logged instead, or beside a persisted id
    } cases[] = {
        {"form pairs",
         {{"status", 200}, {"body", "resultid=123&save.shareUrl=https://s.example/123"}, {"content_type", "text/plain"}},
         "123", "https://s.example/123", ""},
        {"guid wins over resultid",
         {{"status", 200}, {"body", R"({"resultid":"R","guid":"G","save":{"shareUrl":"https://s.example/G"}})"}},
         "G", "https://s.example/G", ""},
        {"charset parameter", {{"status", 200}, {"body", R"({"guid":"G"})"},
                               {"content_type", "application/json; charset=utf-8"}}, "G", "", ""},
        {"no share URL", {{"status", 200}, {"body", R"({"resultid":"7"})"}}, "7", "", ""},
        {"no id", {{"status", 200}, {"body", R"({"save":{"shareUrl":"u"}})"}}, "", "",
         "ResultSaver API didn't return a result share id."},
        {"empty id", {{"status", 200}, {"body", R"({"guid":""})"}}, "", "",
         "ResultSaver API didn't return a result share id."},
        {"non-ASCII id and URL",
         {{"status", 200}, {"body", "{\"guid\":\"\u00c4-7\",\"save\":{\"shareUrl\":\"HTTP://s.example/r\u00e9/\u00c4\"}}"}},
         "\u00c4-7", "HTTP://s.example/r\u00e9/\u00c4", ""},
        // The tree keeps null, true and false as their words: only a string
        // or a number is an id, else the next key is tried.
        {"null guid", {{"status", 200}, {"body", R"({"guid":null,"save":{"shareUrl":"https://r.example/x"}})"}}, "",
         "", "ResultSaver API didn't return a result share id."},
        {"false guid", {{"status", 200}, {"body", R"({"guid":false})"}}, "", "",
         "ResultSaver API didn't return a result share id."},
        {"null guid, resultid", {{"status", 200}, {"body", R"({"guid":null,"resultid":"r-1"})"}}, "r-1", "", ""},
        {"true guid, numeric resultid", {{"status", 200}, {"body", R"({"guid":true,"resultid":7})"}}, "7", "", ""},
        {"object guid, resultid", {{"status", 200}, {"body", R"({"guid":{"a":"b"},"resultid":"r-2"})"}}, "r-2", "",
         ""},
        {"null share URL", {{"status", 200}, {"body", R"({"guid":"G","save":{"shareUrl":null}})"}}, "G", "", ""},
        // Media types compare in any case and without their parameters.
        {"media type in capitals", {{"status", 200}, {"body", R"({"guid":"G"})"}, {"content_type", "Application/JSON"}},
         "G", "", ""},
        {"blank before the parameters",
         {{"status", 200}, {"body", R"({"guid":"G"})"}, {"content_type", "application/json ; charset=utf-8"}}, "G", "",
         ""},
        // The share URL is shown as the link to the result: only a plain
        // http or https URL is; otherwise the id stays, without a link.
        {"share URL that is no web link", {{"status", 200}, {"body", "resultid=123&save.shareUrl=u"},
                                          {"content_type", "text/plain"}}, "123", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"script URL", {{"status", 200}, {"body", R"j({"guid":"G","save":{"shareUrl":"javascript:alert(document.cookie)"}})j"}},
         "G", "", "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"URL with a blank", {{"status", 200}, {"body", R"({"guid":"G","save":{"shareUrl":"https://r.example/a b"}})"}},
         "G", "", "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"URL with invisible characters",
         {{"status", 200}, {"body", R"({"guid":"G","save":{"shareUrl":"https://r.exa\u200bmple/x\u200f"}})"}}, "G", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"URL with a no-break space",
         {{"status", 200}, {"body", R"({"guid":"G","save":{"shareUrl":"https://r.example/\u00a0x"}})"}}, "G", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"URL without a host", {{"status", 200}, {"body", R"({"guid":"G","save":{"shareUrl":"https:///x"}})"}}, "G", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        // A user part makes the link read as another host than it leads to
        // (evil.example here); so do a backslash or a percent escape before
        // the path, on which readers disagree. An '@' after the host stays.
        {"URL with a user part",
         {{"status", 200}, {"body", R"({"guid":"G","save":{"shareUrl":"https://r.example@evil.example/x"}})"}}, "G", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"form URL with a user and password",
         {{"status", 200}, {"content_type", "text/plain"},
          {"body", "resultid=5&save.shareUrl=https%3A%2F%2Fr.example%3Apw%40evil.example%2Fx"}}, "5", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"URL with a backslash before the user part",
         {{"status", 200}, {"body", R"({"guid":"G","save":{"shareUrl":"https://r.example\\@evil.example"}})"}}, "G", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"form URL with an escaped at sign in the host",
         {{"status", 200}, {"content_type", "text/plain"},
          {"body", "resultid=5&save.shareUrl=https://r.example%2540evil.example/x"}}, "5", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"at signs in the path and the query",
         {{"status", 200}, {"body", R"({"guid":"G","save":{"shareUrl":"https://r.example/u@x?by=a@b.example"}})"}}, "G",
         "https://r.example/u@x?by=a@b.example", ""},
        {"IPv6 host in a form answer",
         {{"status", 200}, {"content_type", "text/plain"},
          {"body", "resultid=5&save.shareUrl=HTTPS://[2001:db8::1]:8443/r/5"}}, "5", "HTTPS://[2001:db8::1]:8443/r/5",
         ""},
        // Printed on terminals and in every format: escape sequences and
        // broken UTF-8 are refused.
        {"escape sequence in the id", {{"status", 200}, {"body", R"({"guid":"a\u001b[2Jb"})"}}, "", "",
         "ResultSaver API returned a result share id or URL that is not printable text."},
        {"stray byte in the id", {{"status", 200}, {"content_type", "text/plain"}, {"body_file", strayByte}}, "", "",
         "ResultSaver API returned a result share id or URL that is not printable text."},
        {"direction mark in the id", {{"status", 200}, {"body", R"({"guid":"G-1\u200f"})"}}, "", "",
         "ResultSaver API returned a result share id or URL that is not printable text."},
        // Form values are URL-encoded: decoded once, then checked as printable.
        {"encoded form values",
         {{"status", 200}, {"content_type", "text/plain"},
          {"body", "resultid=R%2D1+a&save.shareUrl=https%3A%2F%2Fs.example%2Fr%2FR-1%3Fx%3D1%26y%3D2"}},
         "R-1 a", "https://s.example/r/R-1?x=1&y=2", ""},
        {"malformed escapes stay", {{"status", 200}, {"content_type", "text/plain"}, {"body", "resultid=50%25%zz%"}},
         "50%%zz%", "", ""},
        {"encoded escape sequence", {{"status", 200}, {"content_type", "text/plain"},
                                     {"body", "resultid=1&save.shareUrl=https://u%1B%5D0%3Bowned%07"}}, "1", "",
         "ResultSaver API returned a share URL that is not a plain http or https link"},
        {"encoded NUL", {{"status", 200}, {"content_type", "text/plain"}, {"body", "resultid=1%00"}}, "", "",
         "ResultSaver API returned a result share id or URL that is not printable text."},
        // Keys that the tree cannot hold as paths make the answer unusable.
        {"form key 37000 levels deep",
         {{"status", 200}, {"content_type", "text/plain"}, {"body", deepKey + "b=1&resultid=5"}}, "", "",
         "ResultSaver API returned an answer that cannot be read: "},
        {"form key with an empty part", {{"status", 200}, {"content_type", "text/plain"}, {"body", "resultid=5&a.=1"}},
         "", "", "ResultSaver API returned an answer that cannot be read: "},
        {"404", {{"status", 404}, {"body", "{}"}}, "", "", "ResultSaver API not found"},
        {"500", {{"status", 500}, {"body", "{}"}}, "", "",
         "ResultSaver API did not return the expected 200 OK response: 500"},
        {"broken JSON", {{"status", 200}, {"body", R"({"guid":)"}}, "", "",
         "ResultSaver API returned an answer that cannot be read: "},
        {"nesting beyond any stack", {{"status", 200}, {"body", std::string(200000, '[')}}, "", "",
         "ResultSaver API returned an answer that cannot be read: "},
        {"307 to a 200", {{"status", 307}, {"body", ""}, {"headers", {{"Location", "/saved"}}}}, "S", "", ""},
        {"oversized", {{"status", 200}, {"body", R"({"guid":"G")" + big + "}"}}, "", "",
         "HTTP failure while contacting ResultSaver API: UnknownException (Failed writing received data"},
    };
    // Each case replaces the routes; /saved answers the 307 case's redirect with guid S.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        routes({{"/save", c.route}, {"/saved", {{"status", 200}, {"body", R"({"guid":"S"})"}}}});
        // Needed because SetUp clears requests only once per test, not once per case.
        s_service->clearRequests();
        KestrunTest::LogCapture log;
        // Every case sends the JSON body. How the answer is read follows the answer's own content
        // type, so text/plain bodies are read as form pairs.
        const auto persisted = save("/save", "json");
        // With no id, nothing is persisted and the expected warning appears exactly once, at
        // warning level.
        if (c.id.empty()) {
            EXPECT_TRUE(persisted.empty());
            EXPECT_EQ(log->countContaining(c.warning), 1u);
            for (const auto& line : log->lines())
                EXPECT_TRUE(line.message.find(c.warning) == std::string::npos || line.level == Avemo::LogWarning)
                    << line.message;
        } else {
            ASSERT_EQ(persisted.size(), 1u);
            EXPECT_EQ(persisted[0].first, c.id);
            EXPECT_EQ(persisted[0].second, c.url);
            // With an id persisted, the only ResultSaver line allowed is the expected warning, or
            // none at all.
            EXPECT_EQ(log->countContaining("ResultSaver"), c.warning.empty() ? 0u : 1u);
            if (!c.warning.empty()) {
                EXPECT_EQ(log->countContaining(c.warning), 1u);
            }
        }
        // At least one request reaches the service, even in the cases that fail.
        const auto seen = requests();
        ASSERT_FALSE(seen.empty());
        // In the 307 case the last request is the one to /saved; it must repeat the POST with the
        // same bytes as the first request.
        EXPECT_EQ(seen.back().at("method"), "POST") << "a redirect keeps the POST and its body";
        EXPECT_EQ(seen.back().at("body_base64"), seen.front().at("body_base64"));
    }
}

TEST_F(ResultSaverTest, NothingSentWithoutUrlAndUnreachableService)
{
    {
        KestrunTest::LogCapture log;
        AppSettings settings;
        // With an empty URL the result is only logged and nothing is sent.
        settings.saveTestResultUrl = "";
        auto writer = boost::make_shared<RecordingWriter>();
        ResultSaver(settings, boost::make_shared<Avemo::Http::CurlRequestFactory>(s_options), writer)
            .save(fixedResult());
        EXPECT_TRUE(writer->persisted.empty());
        EXPECT_TRUE(requests().empty());
        // The log line shows ping 12.5 as 12 and the speeds as they appear in the bodies.
        EXPECT_EQ(log->count(Avemo::LogInfo, "final result - serverid: 11 ping: 12 download: 100000 upload: 20000"),
                  1u);
        // No ResultSaver message at all when no URL is set.
        EXPECT_EQ(log->countContaining("ResultSaver"), 0u);
    }
    KestrunTest::LogCapture log;
    // Port 1 of the private network's loopback: nobody listens there.
    EXPECT_TRUE(save("", "form", fixedResult(), "https://127.0.0.1:1/save").empty());
    // The failed connection yields one HTTP failure line, and nothing is reported as persisted.
    EXPECT_EQ(log->countContaining("HTTP failure while contacting ResultSaver API: Network is unreachable ("), 1u);
}

} // namespace
