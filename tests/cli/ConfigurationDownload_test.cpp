/*
 * Exercises the command-line client's configuration fetch. It first checks the pure helpers: the
 * query built from a location, the hashed host token, the settings folder and the startup jitter
 * range. It then runs whole fetches against a loopback TLS service whose single route each test
 * sets through `answer`. The fixture moves every test into a fresh temporary working directory, so
 * a relative `settings.json` written there is the local fallback file `fetchConfiguration` may
 * switch `location` to. `fetch` replaces terminal detection and process exit, so a fetch that ends
 * the process throws `ExitCalled` instead.
 */
#include "cli/ConfigurationDownload.h"
#include "cli/HostIdentity.h"
#include "cli/http/CurlRequestFactory.h"
#include "ServiceFixture.h"
#include "common/HttpsService.h"
#include "common/TestCertificates.h"
#include "suite/Sha256.h"
#include "suite/http/QueryParameters.h"
#include "suite/support/LogCapture.h"

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace Avemo::Kestrun;

TEST(ConfigRequest, QueryKeysInOrderWithHostIdentifiers)
{
    // Server id 7 is nonzero, so the host argument is left out of the query and only `serverid=7`
    // is sent; the override keys are merged with the computed ones into one alphabetically ordered
    // query.
    const std::string url =
        buildConfigRequestParameters("https://config.kestrun.example/api/cli/config", 7, "ignored.example",
                                     {{"aaa", "1"}, {"zzz", "two words"}});
    const auto [token, digest] = hashedIdentifier(hostName());
    // The token is expected percent-encoded twice, `uname` once, and the override value "two
    // words" once, as `two%20words`.
    const std::string expected = "https://config.kestrun.example/api/cli/config?aaa=1&deviceId=" + deviceId() +
                                 "&hid=" + Avemo::Http::percentEncode(Avemo::Http::percentEncode(token)) +
                                 "&serverid=7&sid=" + digest +
                                 "&uname=" + Avemo::Http::percentEncode(systemDescription()) + "&zzz=two%20words";
    EXPECT_EQ(url, expected);
    // `sid` is the plain SHA-256 hex of the host name, the same digest `hashedIdentifier` returns.
    EXPECT_EQ(digest, Avemo::sha256Hex(hostName()));
}

TEST(ConfigRequest, ServerChoiceOverridesAndLocalFiles)
{
    // Wraps the call so most rows can omit the overrides map.
    auto query = [](const std::string& loc, int id, const std::string& host,
                    const std::map<std::string, std::string>& overrides = {}) {
        return buildConfigRequestParameters(loc, id, host, overrides);
    };
    // With server id 0, a non-empty host is sent as `serverhost`, between other keys.
    EXPECT_NE(query("https://c.example/x", 0, "ts.example").find("&serverhost=ts.example&"), std::string::npos);
    // Id 0 with an empty host sends no server key at all: not even the substring "server" appears.
    EXPECT_EQ(query("https://c.example/x", 0, "").find("server"), std::string::npos);
    // An override replaces the computed `serverid` instead of adding a second one.
    const std::string overridden = query("https://c.example/x", 7, "", {{"serverid", "9"}});
    EXPECT_NE(overridden.find("&serverid=9&"), std::string::npos);
    EXPECT_EQ(overridden.find("serverid=7"), std::string::npos);
    // Local files never get a query; a name that merely contains "http" gets one without '?'.
    EXPECT_EQ(query("settings.json", 7, ""), "settings.json");
    const std::string odd = query("my-http-config.json", 0, "");
    // `rfind` at position 0 tests for a prefix: the parameters follow the name directly, joined by
    // '&'.
    EXPECT_EQ(odd.rfind("my-http-config.json&", 0), 0u);
    EXPECT_EQ(odd.find('?'), std::string::npos);
}

TEST(HostIdentityTest, TokenMixesTextWithItsDigest)
{
    // For the one-byte input "a", the token is one byte long.
    const auto [token, hex] = hashedIdentifier("a");
    ASSERT_EQ(token.size(), 1u);
    // Each token byte is the input byte XORed with the digest's hex character at the same
    // position.
    EXPECT_EQ(static_cast<unsigned char>(token[0]), static_cast<unsigned char>('a' ^ hex[0]));
    // Even a 100-byte input gives a 100-byte token, so the token's length follows the input, not
    // the 64-character digest.
    const auto [longToken, longHex] = hashedIdentifier(std::string(100, 'z'));
    EXPECT_EQ(longToken.size(), 100u);
    EXPECT_EQ(longHex.size(), 64u);
}

TEST(HostIdentityTest, SettingsFolderNeedsHome)
{
    // The environment is process-wide, so HOME is restored at the end; its value is copied first
    // because `setenv` may overwrite the storage `getenv` returned.
    const char* saved = std::getenv("HOME");
    const std::string home = saved ? saved : "";
    setenv("HOME", "/home/someone", 1);
    // The folder is HOME followed by `/.config/avemo`.
    EXPECT_EQ(settingsFolder(), "/home/someone/.config/avemo");
    unsetenv("HOME");
    // Without HOME there is no folder, and an empty string comes back.
    EXPECT_EQ(settingsFolder(), "");
    if (saved)
        setenv("HOME", home.c_str(), 1);
}

// The rows pin the range: at second 0 or 1 there is jitter, from 1,000,000 up to 5,000,000 at
// minutes 15 and 45 but only up to 3,000,000 at minute 7; at second 2 or 59 the range is (0, 0).
TEST(StartupJitter, RangeByLocalTime)
{
    struct Case {
        int minute, second;
        int64_t low, high;
    } cases[] = {{15, 1, 1000000, 5000000}, {45, 0, 1000000, 5000000}, {7, 0, 1000000, 3000000},
                 {15, 2, 0, 0},             {7, 2, 0, 0},               {0, 59, 0, 0}};
    for (const auto& c : cases) {
        // Only the minute and second are set; every other `tm` field stays zero.
        struct tm t{};
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(startupJitterRange(t), std::make_pair(c.low, c.high)) << c.minute << ":" << c.second;
    }
}

// A document the engine accepts, with one server.
std::string validDocument(const std::string& extra = "")
{
    // `extra` is placed right after the opening brace, so a caller's text must end with a comma.
    return R"({)" + extra + R"("app":{"ispName":"Loopback ISP","traceLevel":1},)"
           R"("servers":[{"id":5,"host":"127.0.0.1:8080","name":"Local"}]})";
}

// Thrown by the replaced `exitProcess`, so a fetch that would end the process hands its status to
// the test instead.
struct ExitCalled {
    int status;
};

// The configuration service on loopback over real TLS; every test writes the
// answer it wants into the scenario file.
class ConfigurationDownload : public CliTest::ServiceFixture {
protected:
    // Relative paths such as `settings.json` then resolve inside the temporary directory.
    void SetUp() override
    {
        m_cwd = std::filesystem::current_path();
        m_work = TestSupport::makeTempDir("cwd");
        std::filesystem::current_path(m_work);
    }
    void TearDown() override
    {
        // The working directory is restored before the directory it points at is removed.
        std::filesystem::current_path(m_cwd);
        std::filesystem::remove_all(m_work);
    }

    void answer(int status, const std::string& body, const std::string& type = "application/json")
    {
        boost::json::object route{{"status", status}, {"body", body}, {"content_type", type}};
        // The service then has only this route and answers every request to it with this status,
        // body and content type.
        s_service->setRoutes({{"/api/cli/config", route}});
    }

    // `location` is in and out: a fallback rewrites it to the local file's name.
    bool fetch(std::string& location)
    {
        auto factory = boost::make_shared<Avemo::Http::CurlRequestFactory>(s_options);
        ConfigurationSource source(factory);
        // Behaves as if a terminal were attached.
        source.anyTerminal = [] { return true; };
        source.exitProcess = [](int status) { throw ExitCalled{status}; };
        // A fresh engine configuration for each call, so a server list from an earlier fetch in
        // the same test cannot satisfy a later check.
        m_engine = boost::make_shared<Avemo::EngineConfiguration>(nullptr, "");
        return fetchConfiguration(source, location, m_settings, *m_engine, "kestrun");
    }

    std::string location() const
    {
        // The location already carries a query (`x=1`), so the client appends its own parameters
        // to an existing one.
        return s_service->url("/api/cli/config?x=1");
    }

    std::filesystem::path m_cwd;
    std::string m_work;
    AppSettings m_settings;
    boost::shared_ptr<Avemo::EngineConfiguration> m_engine;
};

TEST_F(ConfigurationDownload, DocumentIsUsedWhateverTheStatus)
{
    // Both a 200 and a 500 answer with a usable body are taken as the configuration.
    for (int status : {200, 500}) {
        answer(status, validDocument());
        std::string loc = location();
        EXPECT_TRUE(fetch(loc)) << status;
        EXPECT_EQ(loc, location()) << "no fallback";
        EXPECT_EQ(m_settings.ispName, "Loopback ISP");
        EXPECT_EQ(m_settings.traceLevel, 1);
        EXPECT_TRUE(m_settings.productName);
        // 36 characters is the length of a hyphenated UUID in text form.
        EXPECT_EQ(m_settings.runId.size(), 36u);
        ASSERT_EQ(m_engine->serverList().size(), 1u);
    }
}

// A 429 ends the process with status 429, after error lines built from the answer: a JSON title
// and message when they hold words, the raw text otherwise, or a line naming the status when
// nothing is left.
TEST_F(ConfigurationDownload, RateLimitEndsWith429AfterTheServiceSaysWhy)
{
    struct Case {
        std::string body, type;
        std::vector<std::string> lines;
    } cases[] = {
        {R"({"title":"Too many","message":"Wait an hour"})", "application/json", {"Too many", "Wait an hour"}},
        {"slow down", "text/plain", {"Limit reached:\n\nslow down"}},
        {std::string(100000, '['), "application/json", {"Limit reached:\n\n" + std::string(100000, '[')}},
        // Members that are no words for a user (null, a number, a boolean,
        // an object, an array, blanks) are left out as missing ones are;
        // with nothing left, the status says what happened.
        {R"({"title":429,"message":null})", "application/json", {"Limit reached (status 429)"}},
        {R"({"title":"Too many","message":{"text":"Wait"}})", "application/json", {"Too many"}},
        {R"({"title":["Too many"],"message":true})", "application/json", {"Limit reached (status 429)"}},
        {R"({"message":"Wait an hour"})", "application/json", {"Wait an hour"}},
        {R"({"title":"  ","message":"null"})", "application/json", {"null"}},
        {R"(["Too many"])", "application/json", {"Limit reached (status 429)"}},
        {"", "text/plain", {"Limit reached (status 429)"}},
        {" \r\n", "text/plain", {"Limit reached (status 429)"}},
    };
    for (const auto& c : cases) {
        answer(429, c.body, c.type);
        // A new capture for each case, so the errors compared are only this case's.
        KestrunTest::LogCapture log;
        std::string loc = location();
        try {
            fetch(loc);
            // Reached only if `fetch` returned instead of calling the replaced exit.
            ADD_FAILURE() << "the process should end";
        } catch (const ExitCalled& e) {
            EXPECT_EQ(e.status, 429);
        }
        std::vector<std::string> errors;
        for (const auto& line : log->lines())
            if (line.level == Avemo::LogError)
                errors.push_back(line.message);
        EXPECT_EQ(errors, c.lines) << c.body.substr(0, 80);
    }
}

TEST_F(ConfigurationDownload, NoticesWarnOrEndTheFetch)
{
    // A notice with priority "warning" is logged once at warning level, with "%s %n" printed as
    // text and not taken as format directives.
    answer(200, validDocument(R"("message":{"text":"Maintenance tonight %s %n","priority":"warning"},)"));
    {
        KestrunTest::LogCapture log;
        std::string loc = location();
        EXPECT_TRUE(fetch(loc));
        EXPECT_EQ(log->count(Avemo::LogWarning, "Maintenance tonight %s %n"), 1u) << "printed as text";
    }
    // A usable local file is written first, so the fatal case shows it is not used.
    std::ofstream("settings.json") << validDocument();
    answer(200, validDocument(R"("message":{"text":"Client retired","priority":"fatal"},)"));
    KestrunTest::LogCapture log;
    std::string loc = location();
    // A fatal notice fails the fetch, and its text is logged as an error.
    EXPECT_FALSE(fetch(loc));
    EXPECT_EQ(loc, location()) << "a fatal notice never falls back to the local file";
    EXPECT_EQ(log->count(Avemo::LogError, "Client retired"), 1u);
}

TEST_F(ConfigurationDownload, UnusableDocumentsFallBackToTheLocalFile)
{
    struct Case {
        int status;
        std::string body;
        std::string why;
    } cases[] = {
        {200, R"({"app":{}})", "no servers"},
        {200, "<html>oops</html>", "not JSON"},
        {200, std::string(204801, ' '), "over the size limit"},
        {200, std::string(204800, '['), "nesting deep enough to exhaust the stack"},
        {503, "", "empty error answer"},
    };
    for (const auto& c : cases) {
        answer(c.status, c.body);
        // Each row starts with a usable local file, so the fallback must succeed and switch
        // `location` to it.
        std::ofstream("settings.json") << validDocument();
        std::string loc = location();
        EXPECT_TRUE(fetch(loc)) << c.why;
        EXPECT_EQ(loc, "settings.json") << c.why;
        EXPECT_EQ(m_engine->serverList().size(), 1u) << c.why;

        // Without a local file, or with one that cannot be read, the same answer makes the whole
        // fetch fail.
        std::filesystem::remove("settings.json");
        loc = location();
        EXPECT_FALSE(fetch(loc)) << c.why << ", and no local file";
        std::ofstream("settings.json") << "{broken";
        loc = location();
        EXPECT_FALSE(fetch(loc)) << c.why << ", and a broken local file";
    }
}

// Every document that cannot be read says why, once for the download and
// once for the local file, on an error line before the unchanged one.
TEST_F(ConfigurationDownload, EveryUnreadableDocumentSaysWhy)
{
    // The error line expected right after each cause line.
    const std::string readFailed = "ConfigurationError - Could not retrieve or read configuration (Configuration)";
    const std::string nested(100000, '[');
    std::string atLimit = validDocument();
    // The valid document padded with spaces to exactly 204,800 bytes, the largest size accepted;
    // whitespace after the JSON value is still valid JSON.
    atLimit.resize(204800, ' ');
    struct Case {
        std::string name;
        std::string body;       // the service's answer, status 200
        std::string file;       // settings.json; "-": none
        bool ok;
        std::vector<std::string> causes; // the starts of the cause lines, in order
    } cases[] = {
        {"not JSON, no file", "<html>oops</html>", "-", false,
         {"Configuration - the downloaded configuration is not JSON at line 1, column 1: ",
          "Configuration - settings.json cannot be read: No such file or directory"}},
        {"error on the third line", "{\n \"app\": {},\n \"servers\": [1,,2]\n}", "{broken", false,
         {"Configuration - the downloaded configuration is not JSON at line 3, column 16: ",
          "Configuration - settings.json is not JSON at line 1, column 2: "}},
        {"lone surrogate", R"({"app":{"ispName":"\ud800"},"servers":[]})", "", false,
         {"Configuration - the downloaded configuration is not JSON at line 1, column ",
          "Configuration - settings.json is empty"}},
        {"nested too deep", nested, nested, false,
         {"Configuration - the downloaded configuration nests deeper than 64 levels",
          "Configuration - settings.json nests deeper than 64 levels"}},
        {"over the limit", std::string(204801, ' '), atLimit + " ", false,
         {"Configuration - the configuration could not be downloaded: Failed writing received data to "
          "disk/application: the answer is larger than the limit of 204800 bytes",
          "Configuration - settings.json is larger than the limit of 204800 bytes"}},
        {"file at the limit", "", atLimit, true, {"Configuration - the downloaded configuration is empty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(200, c.body);
        std::filesystem::remove("settings.json");
        if (c.file != "-")
            std::ofstream("settings.json") << c.file;
        KestrunTest::LogCapture log;
        std::string loc = location();
        EXPECT_EQ(fetch(loc), c.ok);
        std::vector<std::string> errors;
        for (const auto& line : log->lines())
            if (line.level == Avemo::LogError && line.message.rfind("Configuration - Cannot retrieve", 0) != 0 &&
                !line.message.ends_with("Exception)"))
                errors.push_back(line.message);
        // Each cause is followed by `readFailed`, so there are twice as many lines as causes.
        ASSERT_EQ(errors.size(), 2 * c.causes.size()) << ::testing::PrintToString(errors);
        for (size_t i = 0; i < c.causes.size(); ++i) {
            EXPECT_EQ(errors[2 * i].rfind(c.causes[i], 0), 0u) << errors[2 * i];
            // A cause that ends with a space must be followed by the parser's detail, so the line
            // has to be longer than the prefix.
            if (c.causes[i].back() == ' ') {
                EXPECT_GT(errors[2 * i].size(), c.causes[i].size()) << "with what was wrong: " << errors[2 * i];
            }
            EXPECT_EQ(errors[2 * i + 1], readFailed);
        }
    }
}

// A document that is JSON but whose engine part cannot be used says what it
// lacks, at error level, for the download and for the local file alike.
TEST_F(ConfigurationDownload, UnusableEnginePartIsNamed)
{
    struct Case {
        std::string body; // the service's answer, status 200
        std::string file; // settings.json
        std::vector<std::string> causes;
    } cases[] = {
        {R"({"app":{},"server":[{"id":5,"host":"127.0.0.1:8080"}]})", R"({"servers":5})",
         {"Configuration - the downloaded configuration cannot be used: the \"servers\" list is missing",
          "Configuration - settings.json cannot be used: \"servers\" is not a list"}},
        {R"([{"servers":[]}])", R"({"servers":[],"suite":{"testStage":{"download":{"connectionStrategies":)"
                                R"({"initial":{"type":"same-server"}}}}}})",
         {"Configuration - the downloaded configuration cannot be used: the document is not a JSON object with a "
          "\"servers\" list",
          "Configuration - settings.json cannot be used: Connection strategy 'same-server' is only valid for the "
          "reconnect scope"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        answer(200, c.body);
        // Truncates, so nothing from an earlier row remains in the file.
        std::ofstream("settings.json", std::ios::trunc) << c.file;
        KestrunTest::LogCapture log;
        std::string loc = location();
        EXPECT_FALSE(fetch(loc));
        std::vector<std::string> errors;
        for (const auto& line : log->lines())
            if (line.level == Avemo::LogError)
                errors.push_back(line.message);
        // Exactly the two cause lines are logged at error level, the download's first.
        EXPECT_EQ(errors, c.causes);
    }
}

// A local file far over the limit is refused without being read whole.
TEST_F(ConfigurationDownload, HugeLocalFileIsRefusedInLittleMemory)
{
    // An unusable download, so the fetch turns to the local file.
    answer(200, "<html>oops</html>");
    {
        std::ofstream file("settings.json");
        file << validDocument();
    }
    // Grows the file to 256 MiB (256 << 20 bytes); the added bytes are zeros after the valid
    // document.
    std::filesystem::resize_file("settings.json", 256ull << 20);
    struct rusage before{};
    getrusage(RUSAGE_SELF, &before);
    KestrunTest::LogCapture log;
    std::string loc = location();
    EXPECT_FALSE(fetch(loc));
    struct rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(log->count(Avemo::LogError, "Configuration - settings.json is larger than the limit of 204800 bytes"),
              1u);
    // On Linux `ru_maxrss` is in KiB, so 32 * 1024 allows a 32 MiB rise in the peak, far below the
    // 256 MiB the file holds.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB more at the peak";
}

TEST_F(ConfigurationDownload, RequestCarriesTheQueryAndUserAgent)
{
    answer(200, validDocument());
    s_service->clearRequests();
    // The expected request: server id 3, no host and no overrides.
    std::string loc = buildConfigRequestParameters(s_service->url("/api/cli/config"), 3, "", {});
    ASSERT_TRUE(fetch(loc));
    const auto requests = s_service->requests();
    ASSERT_FALSE(requests.empty());
    auto entry = requests.front();
    // The path the service recorded, made back into a URL, equals the built location, so the query
    // reached the service unchanged.
    EXPECT_EQ(s_service->url(std::string(entry["path"].as_string())), loc);
    // Only the user agent's prefix is fixed: the product and version followed by the opening
    // parenthesis.
    EXPECT_EQ(std::string(entry["user_agent"].as_string()).rfind("avemo-cli/1.1.0.75-1.810304edbd (", 0), 0u);
}

} // namespace
