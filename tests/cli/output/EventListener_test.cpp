/*
 * Checks how createEventListener maps a format name to a writer, and how it installs that writer
 * as both the current listener and the log record sink. It also checks that a user's outputFormat
 * overrides the name and is written back, and that unknown names only log errors. Further tests
 * cover behaviour the writers share through their base classes. The listener lower-cases the
 * result id until it is persisted. It prints a fixed-column server table. Each text writer
 * replaces control sequences from service texts with U+FFFD. It keeps a running stage's servers
 * until the next stage completion.
 */
#include "cli/output/CSVTSVOutputter.h"
#include "cli/output/EventListener.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/JSONOutputter.h"
#include "cli/output/NanoOutputter.h"

#include "OutputTestSupport.h"
#include "suite/PrintableText.h"

#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Avemo::Reading;
using Avemo::ServerEntry;
using namespace Avemo::Kestrun;
using ::testing::ElementsAre;

class Factory : public ::testing::Test {
protected:
    void SetUp() override { OutputTest::installConsoleLogger(); }
    void TearDown() override { Avemo::CLI::setLogRecordSink(nullptr); }
};

// The expected style numbers are compared as json->style() returns them: json gives 1 unless
// progress is 1, which gives 2, while jsonl gives 2 and json-pretty 0 regardless.
TEST_F(Factory, NamesChooseWriterAndStyle)
{
    struct Case {
        const char* name;
        int progress;
        int expectedStyle; // -1 human-readable
    };
    for (const Case& c : {Case{"humanreadable", -1, -1}, Case{"human-readable", 0, -1}, Case{"json", -1, 1},
                          Case{"json", 0, 1}, Case{"json", 1, 2}, Case{"jsonl", -1, 2}, Case{"json-pretty", 1, 0}}) {
        OutputSettings settings;
        settings.progress = c.progress;
        std::string name = c.name;
        auto listener = createEventListener(settings, name);
        ASSERT_TRUE(listener) << c.name;
        EXPECT_EQ(currentEventListener(), listener);
        EXPECT_EQ(Avemo::CLI::currentLogRecordSink(), listener) << "log records go to the new writer";
        // With no outputFormat in the settings, the passed name is left unchanged.
        EXPECT_EQ(name, c.name);
        if (c.expectedStyle < 0) {
            EXPECT_TRUE(boost::dynamic_pointer_cast<HumanReadableOutputter>(listener)) << c.name;
            EXPECT_TRUE(listener->wantsSmoothedProgress());
        } else {
            auto json = boost::dynamic_pointer_cast<JSONOutputter>(listener);
            ASSERT_TRUE(json) << c.name;
            EXPECT_EQ(json->style(), c.expectedStyle) << c.name << " progress " << c.progress;
            EXPECT_FALSE(listener->wantsSmoothedProgress());
        }
    }
}

// Legacy writes transfer lines to the output stream only when progress is 1; csv and tsv differ
// only in tabSeparated.
TEST_F(Factory, LegacyShowsTransferLinesOnlyWhenAskedAndCsvTsvPickTheirSeparator)
{
    struct Case {
        const char* name;
        int progress;
        bool lines; // legacy: transfer lines on standard output
    };
    for (const Case& c : {Case{"legacy", -1, false}, Case{"legacy", 0, false}, Case{"legacy", 1, true}}) {
        OutputSettings settings;
        settings.progress = c.progress;
        settings.maxTransferUpdates = 2;
        std::string name = c.name;
        auto nano = boost::dynamic_pointer_cast<NanoOutputter>(createEventListener(settings, name));
        ASSERT_TRUE(nano) << "progress " << c.progress;
        EXPECT_EQ(currentEventListener(), nano);
        EXPECT_FALSE(nano->wantsSmoothedProgress());
        std::ostringstream out;
        nano->setOutputStream(&out);
        nano->onTestDuration(60); // two updates in a minute: one line every 30 s
        // Of these two readings only the first writes a line, giving 0% and its 1000 bytes.
        for (int64_t bytes : {1000, 2000}) {
            Reading reading;
            reading.stageType = 3;
            reading.bytes = bytes;
            nano->onProgress(reading);
        }
        EXPECT_EQ(out.str(), c.lines ? "Download:0%:0:1000\n" : "") << "progress " << c.progress;
    }
    for (bool tabs : {false, true}) {
        std::string name = tabs ? "tsv" : "csv";
        auto writer = boost::dynamic_pointer_cast<CSVTSVOutputter>(createEventListener(OutputSettings(), name));
        ASSERT_TRUE(writer) << name;
        EXPECT_EQ(currentEventListener(), writer);
        EXPECT_EQ(writer->tabSeparated(), tabs);
        EXPECT_FALSE(writer->wantsSmoothedProgress());
    }
}

// The user's outputFormat replaces the requested name, and the name variable is overwritten with
// it.
TEST_F(Factory, UserFormatWinsAndIsWrittenBack)
{
    OutputSettings settings;
    settings.outputFormat = "jsonl";
    std::string name = "human-readable";
    auto listener = createEventListener(settings, name);
    EXPECT_EQ(name, "jsonl");
    EXPECT_TRUE(boost::dynamic_pointer_cast<JSONOutputter>(listener));
}

// Names are matched exactly, so differently cased and empty names fail like unknown ones; each
// failure logs the bad name and the list of valid ones.
TEST_F(Factory, UnknownNameLogsTwoErrorsAndMakesNothing)
{
    std::string good = "json";
    auto installed = createEventListener(OutputSettings(), good);
    Avemo::CLI::setLogRecordSink(nullptr); // as before the factory runs: records are console lines
    for (const char* bad : {"Human-Readable", "JSON", "xml", ""}) {
        OutputTest::StreamCapture errors(std::cerr);
        std::string name = bad;
        EXPECT_FALSE(createEventListener(OutputSettings(), name)) << bad;
        const std::string text = errors.text();
        EXPECT_NE(text.find("[error] Invalid output format specified: " + std::string(bad) + "\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("[error] Valid output formats: legacy, human-readable, csv, tsv, json, jsonl, "
                            "json-pretty.\n"),
                  std::string::npos)
            << text;
        // A failed call must not replace or clear the listener installed by the earlier good one.
        EXPECT_EQ(currentEventListener(), installed) << "the installed writer stays";
    }
}

// setResultId lower-cases its id, while onResultPersisted stores its id as given, together with
// the share URL, and marks the result persisted.
TEST(BaseListener, ResultIdLowerCasedUntilPersisted)
{
    JSONOutputter writer(OutputSettings(), JSONOutputter::Compact);
    writer.setResultId("ABCDEF01-23AB-4CDE-8F00-0000000000AA");
    EXPECT_EQ(writer.resultId(), "abcdef01-23ab-4cde-8f00-0000000000aa");
    EXPECT_FALSE(writer.persisted());
    writer.onResultPersisted("XYZ-1", "https://r.test/a");
    EXPECT_EQ(writer.resultId(), "XYZ-1");
    EXPECT_EQ(writer.shareUrl(), "https://r.test/a");
    EXPECT_TRUE(writer.persisted());
}

// A seven-digit id and a 31-character sponsor are printed whole rather than cut, so the rest of
// that row shifts right; an empty list still prints the heading and the 78-character rule.
TEST(BaseListener, ServerTable)
{
    HumanReadableOutputter writer(OutputSettings(), false);
    std::ostringstream out;
    writer.setOutputStream(&out);
    ServerEntry wide;
    wide.id = 1234567;
    wide.sponsor = std::string(31, 'S');
    wide.name = "Springfield";
    wide.country = "Freedonia";
    ServerEntry plain;
    plain.id = 42;
    plain.sponsor = "Acme";
    plain.name = "Shelbyville";
    plain.country = "Freedonia";
    writer.onServerList({plain, wide});
    writer.onServerList({});
    const std::string header = "    ID  Name                           Location             Country";
    EXPECT_THAT(OutputTest::screenLines(out.str()),
                ElementsAre("Closest servers:", "", header, std::string(78, '='),
                            "    42  Acme                           Shelbyville          Freedonia",
                            "1234567  " + std::string(31, 'S') + " Springfield          Freedonia",
                            "Closest servers:", "", header, std::string(78, '=')));
}

// Server names, countries, hosts and the ISP come from the configuration
// service: every text writer shows them without the control sequences they
// may carry (clear screen, window title, colour, 8-bit CSI), one U+FFFD for
// each, and without lines of their own making.
TEST(TextWriters, ServiceTextsAreShownPrintable)
{
    // The UTF-8 bytes of U+FFFD, the character each control sequence becomes.
    const std::string R = "\xEF\xBF\xBD";
    ServerEntry hostile = OutputTest::server(7, "Evil\x1b[2J", "Town\x1b]0;owned\x07\nFake: 1");
    hostile.country = "Land\xC2\x9B" "31m";
    hostile.host = "h\x1b[0m.example";
    const std::string isp = "ISP\r\x1b[31m";
    OutputSettings settings;
    settings.selectionDetails = true;
    // Human-readable and legacy also turn the embedded newline and the ISP's CR into U+FFFD; CSV
    // keeps the newline inside its quoted field and TSV makes it a space; for CSV and TSV the host
    // is checked instead of the ISP.
    struct Case {
        const char* name;
        boost::shared_ptr<BaseEventListener> writer;
        std::vector<std::string> shown; // somewhere in the output
    } cases[] = {
        {"human-readable", boost::make_shared<HumanReadableOutputter>(settings, false),
         {"Evil" + R + "[2J", "Town" + R + "]0;owned" + R + R + "Fake: 1", "Land" + R + "31m", "ISP" + R + R + "[31m"}},
        {"legacy", boost::make_shared<NanoOutputter>(settings),
         {"Evil" + R + "[2J", "Town" + R + "]0;owned" + R + R + "Fake: 1", "Land" + R + "31m", "ISP" + R + R + "[31m"}},
        {"csv", boost::make_shared<CSVTSVOutputter>(settings, false),
         {"Evil" + R + "[2J", "Town" + R + "]0;owned" + R + "\nFake: 1", "Land" + R + "31m", "h" + R + "[0m.example"}},
        {"tsv", boost::make_shared<CSVTSVOutputter>(settings, true),
         {"Evil" + R + "[2J", "Town" + R + "]0;owned" + R + " Fake: 1", "Land" + R + "31m", "h" + R + "[0m.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        c.writer->setOutputStream(&out);
        c.writer->onServerList({hostile});
        c.writer->onSelectionStart(1);
        c.writer->onServerLatency(hostile, 12000);
        c.writer->onServerFailed(hostile, Avemo::Error(17, "x"));
        c.writer->onServerSelected(hostile, boost::none, isp);
        c.writer->onTestComplete(TestResult());
        // A CSV field may hold a line break; nothing else may break out.
        EXPECT_TRUE(Avemo::isPrintableText(out.str(), Avemo::LineBreaks::Kept)) << out.str();
        for (const std::string& part : c.shown)
            EXPECT_NE(out.str().find(part), std::string::npos) << part << " in:\n" << out.str();
    }
}

// Servers from a progress reading are kept and returned by serversFor for a later reading of the
// same stage that carries none.
TEST(PersistingListener, KeepsFinalReadingsAndServersOfTheRunningStage)
{
    JSONOutputter writer(OutputSettings(), JSONOutputter::Compact);
    ServerEntry a;
    a.id = 1;
    a.sponsor = "Acme";
    a.name = "Springfield";
    Reading progress;
    progress.stageType = 3;
    progress.servers = std::vector<ServerEntry>{a, a};
    writer.onProgress(progress);
    Reading bare;
    bare.stageType = 3;
    ASSERT_TRUE(writer.serversFor(bare));
    EXPECT_EQ(writer.serversFor(bare)->size(), 2u);

    Reading traceroute;
    traceroute.stageType = 5;
    // A completion of any stage, here stage 5, drops the kept list.
    writer.onStageComplete(traceroute);
    EXPECT_FALSE(writer.serversFor(bare)) << "any completion forgets the kept servers";

    writer.onServerSelected(a, boost::none, "ISP");
    // The display name joins sponsor and name with " - ".
    EXPECT_EQ(writer.serverDisplayName(), "Acme - Springfield");
}

} // namespace
