// The run sequence through the real binary, up to the start of the test, in
// a private world where no name but localhost resolves: the configuration
// service cannot be reached, so the configuration comes from the local
// fallback file.
#include "e2e/World.h"

#include <gtest/gtest.h>

namespace {

// Each test calls settings or noSettings and then run; m_fallback carries that choice from one
// call to the next, so the fallback must be chosen before run.
class RunSequence : public E2e::NamespacedRun {
protected:
    void settings(const std::string& servers)
    {
        // For example, settings("[]") makes a document whose "servers" is an empty array, and the
        // binary then ends with NoServersException and status 2. The ISP name and the 7-second
        // test duration are the same for every case.
        m_fallback = R"({"app":{"ispName":"Loopback ISP"},"suite":{"global":{"engine":{"testDurationSeconds":7}}},)"
                     R"("servers":)" +
                     servers + "}";
    }
    // Every case runs in the same fixture, so a case without servers must clear this. Otherwise it
    // would inherit the document the previous case set.
    void noSettings() { m_fallback.clear(); }

    TestSupport::RunResult run(std::vector<std::string> args)
    {
        E2e::Scenario s{"run sequence", 200, "", m_fallback, {}, std::move(args), E2e::Ca::Trusted, 0, {}, {}};
        // Only localhost resolves here, so the configuration service cannot be reached and the
        // configuration comes from m_fallback.
        s.files["hosts.override"] = "127.0.0.1 localhost\n";
        return E2e::runScenario(s).run;
    }

    std::string m_fallback;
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
    // The SCOPED_TRACE tags each failure with its servers and first argument, since all cases
    // share one test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.servers + " " + (c.args.empty() ? "" : c.args[0]));
        if (c.servers.empty())
            noSettings();
        else
            settings(c.servers);
        const auto r = run(c.args);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, c.status);
        // Dropping the trailing newline first lets rfind find the newline before the last line. If
        // stderr has no newline, rfind gives npos, npos + 1 wraps to 0, and the whole text is
        // taken.
        const std::string err = r.err.substr(0, r.err.size() - 1);
        const std::string last = err.substr(err.rfind('\n') + 1);
        EXPECT_NE(last.find(c.lastErrLine), std::string::npos) << r.err;
    }
}

TEST_F(RunSequence, UnknownFormatIsReportedAfterTheDownload)
{
    settings(TwoServers);
    // The format is checked only after the configuration download is tried. So the download error
    // comes before the format error in stderr.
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
    // boost::json::parse throws on text that is not JSON, which fails the test, so standard output
    // must hold the JSON document alone.
    boost::json::value doc = boost::json::parse(json.out);
    EXPECT_TRUE(doc.is_object()) << json.out;
    EXPECT_NE(json.out.find("\"id\":11"), std::string::npos) << json.out;
}

} // namespace
