// The CSV, TSV and legacy formats through the real binary, read back the way
// a script reads them: rows through Python's csv module, legacy lines by key.
// Server names that are hostile to a table, a download spread over three
// servers, a transfer that breaks, and the legacy transfer lines against
// what the test server sent.
#include "e2e/Figures.h"
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace E2e;

// Every character that could shift a column or split a row.
const std::string AwkwardSponsor = "Acme \"Fast\", Ltd\tA";
const std::string AwkwardName = "Line\nBreak, \"City\"";
const std::string AwkwardCountry = "Tab\tLand\r\nX";

// What TSV makes of a text: tabs and line breaks become blanks.
std::string blanked(std::string text)
{
    for (char& c : text)
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// Server 11 of the e2e list with awkward texts; serialised by Boost.JSON so
// the document says exactly these characters.
std::string awkwardServers()
{
    boost::json::array servers{boost::json::object{{"id", 11},
                                                   {"host", "ts-one.kestrun.example:8081"},
                                                   {"sponsor", AwkwardSponsor},
                                                   {"name", AwkwardName},
                                                   {"country", AwkwardCountry}}};
    return boost::json::serialize(servers);
}

Outcome run(const std::string& document, const std::vector<std::string>& serverFlags,
            const std::vector<std::string>& args, int status = 0)
{
    const Scenario s{"", 200, document, "", serverFlags, args, Ca::Trusted, status, {}, {}};
    Outcome o = runScenario(s);
    EXPECT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, status) << o.run.err << o.run.out;
    return o;
}

class TextFormats : public NamespacedRun {};

TEST_F(TextFormats, ServerListReadsBackAsInTheDocument)
{
    for (const std::string format : {"csv", "tsv"}) {
        SCOPED_TRACE(format);
        const bool tsv = format == "tsv";
        const Outcome o = run(document(awkwardServers()), {},
                              {"-L", "-f", format});
        const auto rows = readRows(o.run.out, tsv);
        ASSERT_EQ(rows.size(), 2u) << o.run.out;
        EXPECT_EQ(rows[0], (std::vector<std::string>{"ID", "Name", "Location", "Country", "Host"}));
        const auto text = [&](const std::string& s) { return tsv ? blanked(s) : s; };
        EXPECT_EQ(rows[1], (std::vector<std::string>{"11", text(AwkwardSponsor), text(AwkwardName),
                                                     text(AwkwardCountry), "ts-one.kestrun.example"}));
    }
}

TEST_F(TextFormats, AwkwardServerNameKeepsTheResultRowWhole)
{
    for (const std::string format : {"csv", "tsv"}) {
        SCOPED_TRACE(format);
        const Outcome o = run(document(awkwardServers()), {"--rate-mbit 100"}, {"-s", "11", "-f", format});
        const auto rows = readRows(o.run.out, format == "tsv");
        ASSERT_EQ(rows.size(), 1u) << o.run.out;
        const Figures f = readFigures(format, o);
        const std::string name = AwkwardSponsor + " - " + AwkwardName;
        EXPECT_EQ(f.serverName, format == "tsv" ? blanked(name) : name);
        EXPECT_EQ(f.serverId, 11);
        EXPECT_GT(f.downloadBytes.value_or(0), 0);
    }
}

// Round-robin over the three ranked servers, one paced connection to each:
// the row counts three servers, each of them sent data, and together they
// give three times one connection's pace.
TEST_F(TextFormats, DownloadOverThreeServersCountsThem)
{
    std::string doc = document(serverList(3));
    const std::string stages = R"("testStage":{)";
    const auto at = doc.find(stages);
    ASSERT_NE(at, std::string::npos) << doc;
    doc.insert(at + stages.size(), R"("download":{"threadCount":3,"connectionStrategies":)"
                                   R"({"initial":{"type":"round-robin","numServers":3}}},)");
    const std::string paced = "--rate-mbit 100";
    const Outcome o = run(doc, {paced, paced, paced}, {"-f", "csv"});
    const Figures f = readFigures("csv", o);
    EXPECT_EQ(f.downloadServerCount, 3) << o.run.out;
    for (int port : {8081, 8082, 8083})
        EXPECT_GT(o.total(port, "downloadBytes"), 0) << "port " << port;
    // 3 x 100 Mbit/s = 37,500,000 bytes/s; a starved pacer catches up in
    // bursts on a loaded machine, hence the headroom.
    EXPECT_NEAR(f.downloadBytesPerSecond, 37.5e6, 37.5e6 * 0.1);
}

// A transfer the server breaks: status 2, the message on standard error, no
// row (CSV) and no result line for the broken stage (legacy).
TEST_F(TextFormats, StageErrorEndsWithStatusTwoAndNoResult)
{
    for (const std::string format : {"csv", "legacy"}) {
        SCOPED_TRACE(format);
        const Outcome o = run(document(serverList(1)), {"--reset-after-bytes 100000"}, {"-s", "11", "-f", format}, 2);
        const std::string prefix = format == "csv" ? "[error] Test failed to complete: " : "[error] ";
        EXPECT_NE(("\n" + o.err).find("\n" + prefix), std::string::npos) << o.err;
        if (format == "csv") {
            EXPECT_EQ(o.run.out, "");
        } else {
            EXPECT_EQ(o.run.out.find("download:"), std::string::npos) << o.run.out;
            EXPECT_NE(o.run.out.find("serverid: 11\n"), std::string::npos) << o.run.out;
        }
    }
}

// With progress lines and delta figures: every line well formed (no nan or
// inf), and a transfer's deltas add up to no more than the server moved.
TEST_F(TextFormats, LegacyTransferLinesAddUpToWhatTheServerMoved)
{
    const Outcome o = run(document(serverList(1)), {"--rate-mbit 100"},
                          {"-s", "11", "-f", "legacy", "--progress=yes", "--delta-perf"});
    static const std::regex line(R"((Download|Upload):(\d+)%:(\d+):(\d+):(\d+):(\d+\.\d\d))");
    double download = 0, upload = 0;
    int downloadLines = 0, uploadLines = 0;
    std::istringstream lines(o.run.out);
    for (std::string text; std::getline(lines, text);) {
        if (text.rfind("Download:", 0) != 0 && text.rfind("Upload:", 0) != 0)
            continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        const double delta = std::stod(m[4]);
        (m[1] == "Download" ? download : upload) += delta;
        ++(m[1] == "Download" ? downloadLines : uploadLines);
    }
    EXPECT_EQ(o.run.out.find("nan"), std::string::npos);
    EXPECT_EQ(o.run.out.find("inf"), std::string::npos);
    EXPECT_GE(downloadLines, 2);
    EXPECT_GE(uploadLines, 2);
    EXPECT_GT(download, 0);
    EXPECT_LE(download, static_cast<double>(o.total(8081, "downloadBytes")));
    EXPECT_GT(upload, 0);
    EXPECT_LE(upload, static_cast<double>(o.total(8081, "uploadBytes")));
    // The key lines are still there, after their transfer lines.
    const Figures f = readFigures("legacy", o);
    EXPECT_GT(f.downloadBytesPerSecond, 0);
    EXPECT_GT(f.uploadBytesPerSecond, 0);
    EXPECT_LT(o.run.out.rfind("Download:"), o.run.out.find("download: "));
    EXPECT_LT(o.run.out.rfind("Upload:"), o.run.out.find("upload: "));
}

} // namespace
