// The run sequence through the real binary, up to the start of the test: the
// configuration comes from the local fallback file (the configuration service
// cannot be reached from the private network these tests run in).
#include "common/ChildProcess.h"
#include "common/TestCertificates.h"

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

const std::string Kestrun = std::string(KESTRUN_BIN_DIR) + "/kestrun";

class RunSequence : public ::testing::Test {
protected:
    void SetUp() override { m_dir = TestSupport::makeTempDir("run"); }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void settings(const std::string& servers)
    {
        std::ofstream(m_dir + "/settings.json")
            << R"({"app":{"ispName":"Loopback ISP"},"suite":{"global":{"engine":{"testDurationSeconds":7}}},)"
            << R"("servers":)" << servers << "}";
    }

    TestSupport::RunResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), Kestrun);
        return TestSupport::runProgram(args, 30000, "", m_dir);
    }

    std::string m_dir;
};

const std::string TwoServers =
    R"([{"id":11,"host":"ts-one.kestrun.example:8080","name":"One","sponsor":"Alpha","country":"Here"},)"
    R"({"id":12,"host":"TS-Two.Kestrun.Example:8080","name":"Two","sponsor":"Beta","country":"There"}])";

TEST_F(RunSequence, ConfigurationFailuresEndWithTheirCodes)
{
    struct Case {
        std::string servers; // empty: no settings file at all
        std::vector<std::string> args;
        int status;
        std::string lastErrLine;
    } cases[] = {
        {"", {}, 2, "[error] Configuration - Could not retrieve or read configuration (ConfigurationError)"},
        {"[]", {}, 2, "[error] Configuration - No servers defined (NoServersException)"},
        {TwoServers, {"-s", "13"}, 2,
         "[error] Configuration - Cannot find serverid in configuration: 13 (NoSpecifiedServerId)"},
        {TwoServers, {"-o", "ts-one"}, 2, "[error] Configuration - Cannot find host in configuration: ts-one (NoSpecifiedHost)"},
        {TwoServers, {"-o", "ts-one.kestrun.example.evil"}, 2,
         "[error] Configuration - Cannot find host in configuration: ts-one.kestrun.example.evil (NoSpecifiedHost)"},
        {TwoServers, {"-f", "yaml"}, 1, "Valid output formats: legacy, human-readable, csv, tsv, json, jsonl, json-pretty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.servers + " " + (c.args.empty() ? "" : c.args[0]));
        std::filesystem::remove(m_dir + "/settings.json");
        if (!c.servers.empty())
            settings(c.servers);
        const auto r = run(c.args);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, c.status);
        const std::string err = r.err.substr(0, r.err.size() - 1);
        const std::string last = err.substr(err.rfind('\n') + 1);
        EXPECT_NE(last.find(c.lastErrLine), std::string::npos) << r.err;
    }
}

TEST_F(RunSequence, UnknownFormatIsReportedAfterTheDownload)
{
    settings(TwoServers);
    const auto r = run({"-f", "yaml"});
    EXPECT_EQ(r.exitStatus, 1);
    const auto download = r.err.find("Cannot retrieve configuration document");
    const auto invalid = r.err.find("Invalid output format specified: yaml");
    ASSERT_NE(download, std::string::npos) << r.err;
    ASSERT_NE(invalid, std::string::npos) << r.err;
    EXPECT_LT(download, invalid);
}

TEST_F(RunSequence, ServerListInEachFormatEndsWithStatusZero)
{
    settings(TwoServers);
    const auto human = run({"-L"});
    EXPECT_EQ(human.exitStatus, 0);
    EXPECT_NE(human.out.find("One"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Two"), std::string::npos) << human.out;

    const auto json = run({"-L", "-f", "json"});
    EXPECT_EQ(json.exitStatus, 0);
    boost::json::value doc = boost::json::parse(json.out);
    EXPECT_TRUE(doc.is_object()) << json.out;
    EXPECT_NE(json.out.find("\"id\":11"), std::string::npos) << json.out;
}

} // namespace
