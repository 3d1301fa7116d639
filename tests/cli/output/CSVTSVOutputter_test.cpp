/*
 * Drives CSVTSVOutputter with scripted listener events and compares the exact text it writes to an
 * in-memory stream. Each test gets a writer from the fixture's make, which aims it at the
 * fixture's ostringstream. It then calls the event methods in the order a run would, checking that
 * the result row appears only at onTestComplete. The cases cover CSV quoting, the space
 * replacement of tabs and line breaks in TSV, when header rows appear, lower-casing of the run id,
 * and log records and errors going only to standard error. The fixture installs a console logger
 * before each test and clears the log record sink after it, so a writer registered as sink does
 * not outlive its test.
 */
#include "cli/output/CSVTSVOutputter.h"

#include "OutputTestSupport.h"

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Avemo::Reading;
using Avemo::ServerEntry;
using Avemo::Kestrun::CSVTSVOutputter;
using Avemo::Kestrun::OutputSettings;
using ::testing::MatchesRegex;

using OutputTest::latencyReading;
using OutputTest::server;

// A finished transfer.
Reading transfer(uint32_t stageType, int64_t bandwidth, int64_t bytes)
{
    // The progress fraction is fixed at 1.0, so only the stage, bandwidth and byte count vary
    // between readings here.
    return OutputTest::transfer(stageType, 1.0, bandwidth, bytes);
}

class CsvTsv : public ::testing::Test {
protected:
    void SetUp() override { OutputTest::installConsoleLogger(); }
    void TearDown() override { Avemo::CLI::setLogRecordSink(nullptr); }

    // Reads the shared settings at construction, so a test must set settings before calling make;
    // tabs true chooses TSV, false CSV.
    boost::shared_ptr<CSVTSVOutputter> make(bool tabs)
    {
        auto writer = boost::make_shared<CSVTSVOutputter>(settings, tabs);
        writer->setOutputStream(&out);
        return writer;
    }

    OutputSettings settings;
    std::ostringstream out;
};

// One run through the writer, as the run sequence drives it.
struct RowCase {
    const char* name;
    bool tabs;
    bool header;
    // False puts the persisted result id in the tenth column instead of the share URL, as the
    // third case shows.
    bool productName;
    int64_t latencyMicros;
    double loss;          // -1: not measured
    int downloadServers;  // 0: the final reading carries no server list
    // The whole text after onTestComplete, header row included when header is set.
    std::string expected;
};

TEST_F(CsvTsv, ResultRowsFromScriptedEvents)
{
    const std::string csvHeader = "\"server name\",\"server id\",\"latency\",\"jitter\",\"packet loss\",\"download\","
                                  "\"upload\",\"download bytes\",\"upload bytes\",\"share url\","
                                  "\"download server count\"\n";
    const std::string tsvHeader = "server name\tserver id\tlatency\tjitter\tpacket loss\tdownload\tupload\t"
                                  "download bytes\tupload bytes\tresult id\tdownload server count\n";
    // Latency 12345 µs prints as 12.345 and 12000 µs as a bare 12; loss -1 prints N/A; with no
    // server list on the final download reading the server count column still shows 1.
    const RowCase cases[] = {
        {"csv, whole milliseconds, no loss, no header", false, false, true, 12000, -1.0, 0,
         "\"Acme \"\"Fast\"\" - Oslo\",\"11\",\"12\",\"1.5\",\"N/A\",\"12500000\",\"2500000\",\"40000000\","
         "\"9000000\",\"https://r.kestrun.example/a?b=1\",\"1\"\n"},
        {"csv with header, loss and three servers", false, true, true, 12345, 1.5, 3,
         csvHeader + "\"Acme \"\"Fast\"\" - Oslo\",\"11\",\"12.345\",\"1.5\",\"1.5\",\"12500000\",\"2500000\","
                     "\"40000000\",\"9000000\",\"https://r.kestrun.example/a?b=1\",\"3\"\n"},
        {"tsv with header, result id, one server", true, true, false, 12345, 0.0, 1,
         tsvHeader + "Acme \"Fast\" - Oslo\t11\t12.345\t1.5\t0\t12500000\t2500000\t40000000\t9000000\tid-7\t1\n"},
        {"tsv, no header", true, false, true, 12000, 2.25, 0,
         "Acme \"Fast\" - Oslo\t11\t12\t1.5\t2.25\t12500000\t2500000\t40000000\t9000000\t"
         "https://r.kestrun.example/a?b=1\t1\n"},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses the stream, so it is emptied before the run.
        out.str("");
        settings.outputHeader = c.header;
        settings.productName = c.productName;
        auto writer = make(c.tabs);
        // Replaced by the id from onResultPersisted below, so RUN-ID never reaches a row.
        writer->setResultId("RUN-ID");
        // The sponsor's quotes are doubled in CSV and kept as they are in TSV; the row's name
        // column joins sponsor and location with " - ".
        writer->onServerSelected(server(11, "Acme \"Fast\"", "Oslo"), boost::none, "Loopback ISP");
        writer->onStageComplete(latencyReading(c.latencyMicros, 1500));
        Reading download = transfer(3, 12500000, 40000000);
        if (c.downloadServers > 0) {
            std::vector<ServerEntry> used;
            for (int i = 0; i < c.downloadServers; ++i)
                used.push_back(server(11 + i, "S", "N"));
            download.servers = used;
        }
        // A progress reading with values of 1 must not leak into the row: the download columns
        // come from the completed reading.
        writer->onProgress(transfer(3, 1, 1));
        writer->onStageComplete(download);
        writer->onStageComplete(transfer(4, 2500000, 9000000));
        writer->onResultPersisted("id-7", "https://r.kestrun.example/a?b=1");
        EXPECT_EQ(out.str(), "") << "nothing while the test runs";
        TestResult result;
        // The loss is the only value the row takes from the TestResult in these cases.
        result.packetLoss.lossPercent = c.loss;
        writer->onTestComplete(result);
        EXPECT_EQ(out.str(), c.expected);
    }
}

// Without onResultPersisted the set id is kept and lower-cased; with no server selected the name
// column is " - " and the id column -1.
TEST_F(CsvTsv, RunIdLowerCasedUntilTheResultIsSaved)
{
    settings.productName = false;
    auto writer = make(true);
    writer->setResultId("ABCDEF01-0000-4000-8000-00000000000A");
    writer->onTestComplete(TestResult());
    EXPECT_EQ(out.str(), " - \t-1\t0\t0\tN/A\t0\t0\t0\t0\tabcdef01-0000-4000-8000-00000000000a\t1\n")
        << "a stage that did not run leaves its zeros";
}

// Texts from outside services must neither shift a column nor split a row.
TEST_F(CsvTsv, EveryTextFieldIsEscaped)
{
    // Holds a quote, a comma, a tab and CR LF: everything that could shift a column or split a
    // row.
    const std::string awkward = "A \"q\", b\tc\r\nd";
    ServerEntry odd = server(7, awkward, "Name, \"x\"\ty");
    odd.country = "Land\nZ";
    odd.host = "h\t\"o\".example";
    {
        auto csv = make(false);
        csv->onServerList({odd});
        // CSV keeps tabs and CR LF inside the quoted field and doubles each quote.
        EXPECT_EQ(out.str(), "\"ID\",\"Name\",\"Location\",\"Country\",\"Host\"\n"
                             "\"7\",\"A \"\"q\"\", b\tc\r\nd\",\"Name, \"\"x\"\"\ty\",\"Land\nZ\","
                             "\"h\t\"\"o\"\".example\"\n");
        out.str("");
        csv->onServerSelected(odd, boost::none, "");
        csv->onResultPersisted("x", "https://r.example/\"a\",b");
        csv->onTestComplete(TestResult());
        EXPECT_EQ(out.str(), "\"A \"\"q\"\", b\tc\r\nd - Name, \"\"x\"\"\ty\",\"7\",\"0\",\"0\",\"N/A\",\"0\",\"0\","
                             "\"0\",\"0\",\"https://r.example/\"\"a\"\",b\",\"1\"\n");
    }
    out.str("");
    {
        auto tsv = make(true);
        tsv->onServerList({odd});
        // TSV turns each tab, CR and LF into one space, so "b\tc\r\nd" becomes "b c  d", and
        // leaves quotes alone.
        EXPECT_EQ(out.str(), "ID\tName\tLocation\tCountry\tHost\n"
                             "7\tA \"q\", b c  d\tName, \"x\" y\tLand Z\th \"o\".example\n");
        out.str("");
        tsv->onServerSelected(odd, boost::none, "");
        // The trailing tab and newline of the URL become the two spaces before the final column.
        tsv->onResultPersisted("x", "https://r.example/\t\n");
        tsv->onTestComplete(TestResult());
        EXPECT_EQ(out.str(), "A \"q\", b c  d - Name, \"x\" y\t7\t0\t0\tN/A\t0\t0\t0\t0\thttps://r.example/  \t1\n");
    }
}

// The server list writes its own header row even with outputHeader false, and an empty list still
// writes it.
TEST_F(CsvTsv, ServerListIsHeadedWithoutTheFlag)
{
    settings.outputHeader = false;
    auto writer = make(false);
    writer->onServerList({server(11, "Sponsor one", "Oslo"), server(12, "Sponsor two", "Bergen")});
    writer->onServerList({});
    EXPECT_EQ(out.str(), "\"ID\",\"Name\",\"Location\",\"Country\",\"Host\"\n"
                         "\"11\",\"Sponsor one\",\"Oslo\",\"Norway\",\"ts-11.kestrun.example\"\n"
                         "\"12\",\"Sponsor two\",\"Bergen\",\"Norway\",\"ts-12.kestrun.example\"\n"
                         "\"ID\",\"Name\",\"Location\",\"Country\",\"Host\"\n");
}

TEST_F(CsvTsv, LogRecordsAndErrorsGoToStandardErrorOnly)
{
    for (bool tabs : {false, true}) {
        out.str("");
        auto writer = make(tabs);
        // With the writer as sink, its log output must still go only to standard error.
        Avemo::CLI::setLogRecordSink(writer);
        OutputTest::StreamCapture console(std::cout);
        OutputTest::StreamCapture errors(std::cerr);
        writer->onLog(Avemo::LogDebug, "", "", 1, "a debug record");
        writer->onLog(Avemo::LogInfo, "", "", 2, "an info record");
        writer->onError("Cannot read: Connection reset by peer", Avemo::Error(3, "Cannot read: "));
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(console.text(), "");
        // Each line starts with a bracketed local timestamp with milliseconds.
        const std::string stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )";
        EXPECT_THAT(errors.text(), MatchesRegex(stamp + R"(\[debug\] a debug record
)" + stamp + R"(\[info\] an info record
)" + stamp + R"(\[error\] Test failed to complete: Cannot read: Connection reset by peer
)"));
    }
}

} // namespace
