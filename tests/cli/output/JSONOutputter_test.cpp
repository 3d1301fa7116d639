/*
 * Drives JSONOutputter through the callbacks of a run and checks what it writes into a string
 * stream, parsing each output back with Boost.JSON. The fixture builds every writer on one
 * settings object, one manual clock and one output stream, so tests set settings and clear out
 * before calling make(). They move clock->monotonic to step past the progress throttle. Lines
 * style is read with parseLines, one object per event; Pretty and Compact are read with
 * parseDocument as one document. server() and transfer() fill entries and readings with fixed
 * values that the assertions compare against.
 */
#include "cli/output/JSONOutputter.h"

#include "OutputTestSupport.h"
#include "suite/CpuUsage.h"

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using Avemo::Reading;
using Avemo::ServerEntry;
using Avemo::Kestrun::JSONOutputter;
using Avemo::Kestrun::OutputSettings;

// Host and sponsor carry the id so entries can be told apart; the assertions below expect the
// sponsor printed as "name" and the name field as "location".
ServerEntry server(int id)
{
    ServerEntry entry;
    entry.id = id;
    entry.host = "host" + std::to_string(id) + ".test";
    entry.port = 8080;
    entry.sponsor = "Sponsor " + std::to_string(id);
    entry.name = "Tromso";
    entry.country = "Country";
    return entry;
}

// Bandwidth and start wall clock are fixed. Elapsed is given in microseconds and printed in
// milliseconds, so 100000 comes out as elapsed 100. Stage type 3 prints as "download" and 4 as
// "upload" in the tests below.
Reading transfer(uint32_t stageType, double progress, int64_t bytes, int64_t elapsed)
{
    Reading reading;
    reading.stageType = stageType;
    reading.progress = progress;
    reading.bandwidth = 1250000;
    reading.bytes = bytes;
    reading.elapsed = elapsed;
    reading.startWallClock = 1700000000000000;
    return reading;
}

// Every line of the text parsed strictly; fails the test on anything else.
std::vector<json::object> parseLines(const std::string& text)
{
    // A bad line is reported but does not stop the loop, so the remaining lines are still checked;
    // empty text yields no objects.
    std::vector<json::object> objects;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        json::error_code ec;
        json::value value = json::parse(line, ec);
        EXPECT_FALSE(ec) << "not JSON: " << line;
        // A line that is not JSON reports two failures: the EXPECT above and the ADD_FAILURE
        // below.
        if (!ec && value.is_object())
            objects.push_back(value.as_object());
        else
            ADD_FAILURE() << "not an object: " << line;
    }
    return objects;
}

// On a parse error or a non-object this returns an empty object, so the at() lookups that follow
// throw and gtest reports the test as failed.
json::object parseDocument(const std::string& text)
{
    json::error_code ec;
    json::value value = json::parse(text, ec);
    EXPECT_FALSE(ec) << "not JSON: " << text;
    return !ec && value.is_object() ? value.as_object() : json::object();
}

// Each test gets a fresh settings object, clock and output stream; tests that loop over styles
// reset out and settings before each make().
class JsonWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        OutputTest::installConsoleLogger();
        // The byte count of the last progress event is process-wide, and
        // other tests of this program print progress too. A reading of no
        // bytes is skipped while the count is 0 and sets it to 0 otherwise:
        // after it, the count is 0, as at the start of a run.
        std::ostringstream elsewhere;
        // The reset writer prints into a discarded stream, so nothing of it reaches out.
        JSONOutputter reset(settings, JSONOutputter::Lines, clock);
        reset.setOutputStream(&elsewhere);
        reset.onProgress(transfer(3, 0.0, 0, 0));
    }
    // Clears the log record sink so none outlives the test.
    void TearDown() override { Avemo::CLI::setLogRecordSink(nullptr); }

    // Every call makes a new writer on the same out stream, so text left by an earlier writer
    // stays unless out is cleared first.
    boost::shared_ptr<JSONOutputter> make(int style)
    {
        auto writer = boost::make_shared<JSONOutputter>(settings, style, clock);
        writer->setOutputStream(&out);
        return writer;
    }

    OutputSettings settings;
    // Time moves only when a test adds to monotonic, which makes the 100 ms throttle exact: 100000
    // is skipped, 100001 is not.
    boost::shared_ptr<OutputTest::ManualClock> clock = boost::make_shared<OutputTest::ManualClock>();
    std::ostringstream out;
};

TEST_F(JsonWriter, LinesStylePrintsEveryEventAsOneObjectPerLine)
{
    auto writer = make(JSONOutputter::Lines);
    writer->onServerSelected(server(4242), boost::none, "1");
    Avemo::NetworkInfo network{"10.0.0.2", "tun0", "AA:BB:CC:DD:EE:FF", "203.0.113.9"};
    writer->onTestStart("198.51.100.7", network);
    // The ping reading: 21000 and 3000 print as latency 21.0 and jitter 3.0, at progress 0.5.
    writer->onProgress(Reading(20000, 21000, 0, 0, 500, 3000, 0.5, 0, Avemo::Error()));
    writer->onProgress(transfer(3, 0.0, 0, 0));            // nothing moved yet: no event
    writer->onProgress(transfer(3, 0.2, 7000001, 100000)); // printed
    clock->monotonic += 100000;                             // not more than 100 ms later: skipped
    writer->onProgress(transfer(3, 0.3, 7000002, 200000));
    // With one more microsecond the time since the last printed event passes the throttle, so the
    // next reading is held back only by its byte count.
    clock->monotonic += 1;
    writer->onProgress(transfer(3, 0.3, 7000001, 200000)); // same byte count as the last event: skipped
    writer->onProgress(transfer(3, 0.4, 7000003, 300000)); // printed
    // The completion prints even though no time has passed since the last event.
    writer->onStageComplete(transfer(3, 1.0, 7000004, 400000));
    // The id is given in upper case; the result event carries it in lower case, as checked below.
    writer->setResultId("ABCDEF01-0000-4000-8000-000000000000");
    TestResult result;
    writer->onTestComplete(result);

    const std::vector<json::object> events = parseLines(out.str());
    std::vector<std::string> types;
    for (const auto& event : events) {
        types.push_back(std::string(event.at("type").as_string()));
        EXPECT_TRUE(event.at("timestamp").is_string());
    }
    // Of the five transfer readings only two pass the filters; with the ping, the completion and
    // the start and result this makes six events.
    EXPECT_EQ(types, (std::vector<std::string>{"testStart", "ping", "download", "download", "download", "result"}));
    // ASSERT so the indexing below never runs past the end.
    ASSERT_EQ(events.size(), 6u);

    const json::object& start = events[0];
    EXPECT_EQ(start.at("isp"), "1") << "a text is a string, whatever it looks like";
    // The interface named tun0 is reported as a VPN; the eth0 interface in a later test is not.
    EXPECT_EQ(start.at("interface").as_object().at("isVpn"), true);
    EXPECT_EQ(start.at("interface").as_object().at("externalIp"), "203.0.113.9");
    EXPECT_EQ(start.at("server").as_object().at("id"), 4242);
    EXPECT_EQ(start.at("server").as_object().at("ip"), "198.51.100.7");
    EXPECT_EQ(start.at("server").as_object().at("name"), "Sponsor 4242");

    const json::object& ping = events[1].at("ping").as_object();
    EXPECT_EQ(ping.at("latency").to_number<double>(), 21.0) << "the running latency while progress is below 1";
    EXPECT_EQ(ping.at("jitter").to_number<double>(), 3.0);
    EXPECT_EQ(ping.at("progress").as_double(), 0.5);

    const json::object& progress = events[2].at("download").as_object();
    EXPECT_EQ(progress.at("bytes"), 7000001);
    EXPECT_EQ(progress.at("bandwidth"), 1250000);
    EXPECT_EQ(progress.at("elapsed"), 100);
    // deltaBytes appears only with deltaPerf set.
    EXPECT_FALSE(progress.contains("deltaBytes"));
    EXPECT_EQ(events[3].at("download").as_object().at("bytes"), 7000003);

    const json::object& complete = events[4].at("download").as_object();
    EXPECT_EQ(complete.at("bytes"), 7000004);
    EXPECT_TRUE(complete.contains("progress")) << "the completion event is built like a progress event";
    // startTime appears only with stageTimestamps set.
    EXPECT_FALSE(complete.contains("startTime"));

    const json::object& final = events[5];
    EXPECT_EQ(final.at("result").as_object().at("id"), "abcdef01-0000-4000-8000-000000000000");
    EXPECT_EQ(final.at("result").as_object().at("persisted"), false);
    // A default TestResult prints no packetLoss, and without selectionDetails there is no
    // serverSelection; the ping in the result has no progress member.
    EXPECT_FALSE(final.contains("packetLoss"));
    EXPECT_FALSE(final.contains("serverSelection"));
    EXPECT_FALSE(final.at("ping").as_object().contains("progress"));
    EXPECT_EQ(final.at("download").as_object().at("bytes"), 7000004);
}

// Every text of the outside world stays the string it is, in every member
// and every style: no number, boolean or null is made of one, and no text
// reaches into the next value.
TEST_F(JsonWriter, OutsideTextsStayTheirStrings)
{
    // Each text is one a loose clean-up could take for a number, boolean or null, or carries the
    // protection markers the clean-up strips.
    ServerEntry hostile = server(5);
    hostile.sponsor = "42";
    hostile.country = "true";
    hostile.name = "__STRING__ Town";
    hostile.host = "null";
    for (int style : {JSONOutputter::Pretty, JSONOutputter::Compact, JSONOutputter::Lines}) {
        SCOPED_TRACE(style);
        // Clearing out and setting the flag inside the loop gives each style a fresh writer with
        // the same input.
        out.str("");
        settings.selectionDetails = true;
        auto writer = make(style);
        writer->onServerLatency(hostile, 1500);
        writer->onServerFailed(server(6), Avemo::Error(17, 110, "__ENDSTRING__\"\\"));
        writer->onSelectionComplete(hostile, 1500);
        writer->onServerSelected(hostile, boost::none, "-1e5");
        // The network fields in the order the checks below read them: internal IP, name, MAC,
        // external IP; "bad\xff" holds a byte that is not UTF-8.
        writer->onTestStart("false", {"1.5", "__STRING__", "\x01", "bad\xff"});
        writer->onResultPersisted("0042__ENDSTRING__", "https://r.test/\\/");
        writer->onTestComplete(TestResult());
        // Pretty prints one document; the other styles are read as lines, and in every style the
        // result is the last object.
        std::vector<json::object> documents =
            style == JSONOutputter::Pretty ? std::vector<json::object>{parseDocument(out.str())} : parseLines(out.str());
        const json::object& final = documents.back();
        const json::object& chosen = final.at("server").as_object();
        EXPECT_EQ(chosen.at("name"), "42");
        EXPECT_EQ(chosen.at("country"), "true");
        EXPECT_EQ(chosen.at("location"), "__STRING__ Town");
        EXPECT_EQ(chosen.at("host"), "null");
        EXPECT_EQ(chosen.at("ip"), "false");
        EXPECT_EQ(chosen.at("id"), 5) << "the id is a number because it is one";
        EXPECT_EQ(final.at("isp"), "-1e5");
        const json::object& network = final.at("interface").as_object();
        EXPECT_EQ(network.at("internalIp"), "1.5");
        EXPECT_EQ(network.at("name"), "__STRING__");
        EXPECT_EQ(network.at("macAddr"), "\x01");
        // The invalid byte comes back as the UTF-8 encoding of U+FFFD.
        EXPECT_EQ(network.at("externalIp"), "bad\xef\xbf\xbd");
        EXPECT_EQ(final.at("result").at("id"), "0042__ENDSTRING__");
        EXPECT_EQ(final.at("result").at("url"), "https://r.test/\\/");
        const json::array& entries = final.at("serverSelection").at("servers").as_array();
        EXPECT_EQ(entries.at(0).at("server").at("location"), "__STRING__ Town");
        // The quote and backslash survive escaping, and the marker text stays inside the string.
        EXPECT_EQ(entries.at(1).at("error"), "__ENDSTRING__\"\\");
    }
}

TEST_F(JsonWriter, ResultKeepsIdAStringAndUrlSlashesPlain)
{
    // productName decides whether the result carries its url; the id and persisted flag are
    // checked either way.
    for (bool productName : {true, false}) {
        out.str("");
        settings.productName = productName;
        auto writer = make(JSONOutputter::Compact);
        writer->onServerSelected(server(7), boost::none, "Example ISP");
        writer->onResultPersisted("0123456789", "https://r.test/result/0123456789");
        TestResult result;
        // A loss of 0.0 is printed as the integer 0.
        result.packetLoss.lossPercent = 0.0;
        Avemo::JsonTree supplemental;
        // The key "2" and the value "02134" must stay strings: keys are never unquoted, and a
        // leading zero keeps a value text.
        supplemental.put("2", "x");
        supplemental.put("postcode", "02134");
        result.supplementalData = supplemental;
        writer->onTestComplete(result);

        const std::string text = out.str();
        // The only newline is the last character: compact writes the whole result as one line.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one compact document";
        // No slash is escaped anywhere in the text.
        EXPECT_EQ(text.find("\\/"), std::string::npos) << text;
        const json::object document = parseDocument(text);
        const json::object& saved = document.at("result").as_object();
        EXPECT_EQ(saved.at("id"), "0123456789");
        EXPECT_EQ(saved.at("persisted"), true);
        EXPECT_EQ(saved.contains("url"), productName);
        if (productName) {
            EXPECT_EQ(saved.at("url"), "https://r.test/result/0123456789");
        }
        EXPECT_EQ(document.at("packetLoss"), 0);
        EXPECT_EQ(document.at("server").as_object().at("id").as_int64(), 7);
        EXPECT_EQ(document.at("server").as_object().at("port").as_int64(), 8080);
        EXPECT_EQ(document.at("supplementalData").as_object().at("2"), "x");
        EXPECT_EQ(document.at("supplementalData").as_object().at("postcode"), "02134");
    }
}

TEST_F(JsonWriter, DocumentStylesPrintOnlyLogErrorServerListAndResult)
{
    for (int style : {JSONOutputter::Pretty, JSONOutputter::Compact}) {
        out.str("");
        auto writer = make(style);
        Avemo::NetworkInfo network{"10.0.0.2", "eth0", "", "203.0.113.9"};
        writer->onTestStart("198.51.100.7", network);
        writer->onProgress(Reading(20000, 21000, 0, 0, 500, 3000, 0.5, 0, Avemo::Error()));
        writer->onProgress(transfer(4, 0.5, 8000001, 100000));
        writer->onStageComplete(transfer(4, 1.0, 8000002, 200000));
        // Neither document style writes anything for these events; the result below still holds
        // their data.
        EXPECT_EQ(out.str(), "") << "style " << style;

        writer->onServerList({server(1), server(2)});
        const json::object list = parseDocument(out.str());
        EXPECT_EQ(list.at("type"), "serverList");
        ASSERT_EQ(list.at("servers").as_array().size(), 2u);
        EXPECT_EQ(list.at("servers").as_array()[1].as_object().at("id"), 2);
        // Only Pretty indents, by four spaces.
        EXPECT_EQ(style == JSONOutputter::Pretty, out.str().find("\n    ") != std::string::npos);

        out.str("");
        TestResult result;
        writer->onTestComplete(result);
        const json::object final = parseDocument(out.str());
        // The bytes come from the stage completion, not from the progress reading before it.
        EXPECT_EQ(final.at("upload").as_object().at("bytes"), 8000002);
        EXPECT_EQ(final.at("interface").as_object().at("isVpn"), false);
        EXPECT_EQ(final.at("server").as_object().at("ip"), "198.51.100.7");
    }
}

TEST_F(JsonWriter, ServerListInLinesStyleIsOneEventPerServer)
{
    auto writer = make(JSONOutputter::Lines);
    // Each server becomes its own event, tagged serverList, with the entry's fields at top level.
    writer->onServerList({server(1), server(2), server(3)});
    const std::vector<json::object> events = parseLines(out.str());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].at("type"), "serverList");
    EXPECT_EQ(events[2].at("id"), 3);
    EXPECT_EQ(events[2].at("host"), "host3.test");
}

TEST_F(JsonWriter, ErrorEventHasTheOneMemberError)
{
    auto writer = make(JSONOutputter::Lines);
    // The event holds only the message text; the Error argument adds no member.
    writer->onError("Cannot write: Broken pipe", Avemo::Error(4, "Cannot write: "));
    const json::object event = parseDocument(out.str());
    EXPECT_EQ(event.size(), 1u);
    EXPECT_EQ(event.at("error"), "Cannot write: Broken pipe");
}

TEST_F(JsonWriter, LogEventGoesToTheLoggersStream)
{
    auto writer = make(JSONOutputter::Pretty);
    // Captures std::cerr while the test runs; the log event is expected there and not in out.
    OutputTest::StreamCapture errors(std::cerr);
    writer->onLog(Avemo::LogWarning, "", "", 1, "path /tmp/x \"quoted\"");
    EXPECT_EQ(out.str(), "");
    const json::object event = parseDocument(errors.text());
    EXPECT_EQ(event.at("type"), "log");
    EXPECT_EQ(event.at("level"), "warning");
    EXPECT_EQ(event.at("message"), "path /tmp/x \"quoted\"");
}

TEST_F(JsonWriter, SelectionDetailsOnlyWithTheFlag)
{
    for (bool details : {false, true}) {
        out.str("");
        settings.selectionDetails = details;
        auto writer = make(JSONOutputter::Lines);
        // A latency of 12500 prints as 12.5.
        writer->onServerLatency(server(1), 12500);
        writer->onServerFailed(server(2), Avemo::Error(17, 110, "Timeout occurred in connect."));
        writer->onSelectionComplete(server(1), 12500);
        writer->onTestComplete(TestResult());
        const std::vector<json::object> events = parseLines(out.str());
        // Without the flag only the result prints; with it, a serverSelection event comes first.
        ASSERT_EQ(events.size(), details ? 2u : 1u);
        const json::object& final = events.back();
        EXPECT_EQ(final.contains("serverSelection"), details);
        if (!details)
            continue;
        EXPECT_EQ(events[0].at("type"), "serverSelection");
        const json::object& summary = final.at("serverSelection").as_object();
        EXPECT_EQ(summary.at("selectedServerId"), 1);
        EXPECT_EQ(summary.at("selectedLatency").as_double(), 12.5);
        const json::array& entries = summary.at("servers").as_array();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].as_object().at("latency").as_double(), 12.5);
        EXPECT_EQ(entries[1].as_object().at("error"), "Timeout occurred in connect.");
        // 110 is the second argument of the Error above.
        EXPECT_EQ(entries[1].as_object().at("errorCode"), 110);
        EXPECT_EQ(entries[1].as_object().at("server").as_object().at("id"), 2);
    }
}

TEST_F(JsonWriter, ManualSelectionAndStageTimestamps)
{
    settings.selectionDetails = true;
    settings.stageTimestamps = true;
    auto writer = make(JSONOutputter::Compact);
    // With a latency of 0 the summary reports a manual selection and the entry has no latency
    // member.
    writer->onServerLatency(server(9), 0);
    writer->onSelectionComplete(server(9), 0);
    // An elapsed of 2500000 from this start puts the finish two seconds later and prints elapsed
    // 2500.
    Reading latency(20000, 21000, 0, 1700000000000000, 2500000, 3000, 1.0, 0, Avemo::Error());
    writer->onStageComplete(latency);
    // An elapsed of 10000000 puts the finish ten seconds after the same start.
    writer->onStageComplete(transfer(3, 1.0, 9000000, 10000000));
    writer->onTestComplete(TestResult());
    const json::object final = parseDocument(out.str());
    EXPECT_EQ(final.at("serverSelection").as_object().at("selectionMethod"), "manual");
    EXPECT_FALSE(final.at("serverSelection").as_object().at("servers").as_array()[0].as_object().contains("latency"));
    const json::object& ping = final.at("ping").as_object();
    EXPECT_EQ(ping.at("startTime"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(ping.at("finishTime"), "2023-11-14T22:13:22Z");
    EXPECT_EQ(ping.at("elapsed"), 2500);
    const json::object& download = final.at("download").as_object();
    EXPECT_EQ(download.at("startTime"), "2023-11-14T22:13:20Z");
    EXPECT_EQ(download.at("finishTime"), "2023-11-14T22:13:30Z");
    // The download in the result has no progress, unlike the completion event in Lines style.
    EXPECT_FALSE(download.contains("progress"));
}

TEST_F(JsonWriter, DeltaFiguresAndNoDivisionByZero)
{
    settings.deltaPerf = true;
    auto writer = make(JSONOutputter::Lines);
    // The first event has no earlier one to compare with, so it carries no delta members.
    writer->onProgress(transfer(4, 0.1, 9100000, 1000000));
    // 200000 moves past the 100 ms throttle.
    clock->monotonic += 200000;
    // Against the first event: 500000 bytes in 500 ms, so avgBandwidth is 500000 / 0.5 = 1000000.
    writer->onProgress(transfer(4, 0.2, 9600000, 1500000));
    clock->monotonic += 200000;
    writer->onProgress(transfer(4, 0.3, 9700000, 1500000)); // the same elapsed time
    const std::vector<json::object> events = parseLines(out.str());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].at("upload").as_object().contains("deltaBytes"));
    const json::object& second = events[1].at("upload").as_object();
    EXPECT_EQ(second.at("deltaBytes"), 500000);
    EXPECT_EQ(second.at("deltaTime"), 500);
    EXPECT_EQ(second.at("avgBandwidth"), 1000000);
    const json::object& third = events[2].at("upload").as_object();
    // A zero deltaTime gives avgBandwidth 0 instead of a division by zero.
    EXPECT_EQ(third.at("deltaTime"), 0);
    EXPECT_EQ(third.at("avgBandwidth"), 0);
}

TEST_F(JsonWriter, TransferServersListedWhenTwoOrMore)
{
    auto writer = make(JSONOutputter::Lines);
    Reading progress = transfer(3, 0.5, 9900001, 1000000);
    // Two servers are listed with the progress event.
    progress.servers = std::vector<ServerEntry>{server(1), server(2)};
    writer->onProgress(progress);
    writer->onStageComplete(transfer(3, 1.0, 9900002, 2000000)); // servers forgotten at completion
    Reading single = transfer(3, 1.0, 9900003, 2000000);
    single.servers = std::vector<ServerEntry>{server(1)};
    // A single server is not listed.
    writer->onStageComplete(single);
    const std::vector<json::object> events = parseLines(out.str());
    ASSERT_EQ(events.size(), 3u);
    const json::array& servers = events[0].at("download").as_object().at("servers").as_array();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1].as_object().size(), 1u) << "brief server objects while the stage runs";
    EXPECT_FALSE(events[1].at("download").as_object().contains("servers"));
    EXPECT_FALSE(events[2].at("download").as_object().contains("servers"));
}

// A CPU sample is a JSON-lines event of its own: its time, the usage as
// numbers, the type last. The other styles print nothing for it.
TEST_F(JsonWriter, CpuUsageIsAnEventOfTheLinesStyleOnly)
{
    const Avemo::CpuUsageSample sample = OutputTest::cpuSample();
    for (int style : {JSONOutputter::Pretty, JSONOutputter::Compact}) {
        // out is not cleared between the two styles, so both must leave it empty.
        make(style)->onCpuUsage(sample);
        EXPECT_TRUE(out.str().empty()) << style;
    }
    make(JSONOutputter::Lines)->onCpuUsage(sample);
    const std::vector<json::object> events = parseLines(out.str());
    ASSERT_EQ(events.size(), 1u);
    const json::object& event = events[0];
    std::vector<std::string> keys;
    for (const auto& member : event)
        keys.push_back(std::string(member.key()));
    // Member order is checked too: timestamp first, type last.
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "cpuUsage", "type"}));
    EXPECT_EQ(event.at("type"), "cpuUsage");
    EXPECT_EQ(event.at("timestamp"), "2024-05-01 10:00:00.250");
    const json::object& usage = event.at("cpuUsage").as_object();
    EXPECT_FALSE(usage.contains("timestamp")) << "the time is the event's own";
    // The usage figures stay numbers with their digits, as in 37.1235.
    EXPECT_EQ(usage.at("total").at("total").as_double(), 37.1235);
    EXPECT_EQ(usage.at("total").at("user").as_double(), 30.0) << "numbers, not texts";
    EXPECT_EQ(usage.at("total").at("nice"), 0);
    const json::array& cores = usage.at("cores").as_array();
    ASSERT_EQ(cores.size(), 2u);
    EXPECT_EQ(cores[0].at("system").as_double(), 100.0);
    EXPECT_EQ(cores[1].at("idle"), 0);
}

} // namespace

// A real value is a JSON number at any scale. The property tree writes a
// progress below 0.0001 in exponent form, which the clean-up leaves quoted:
// a download seen 0.1 ms into a 15-second stage would reach scripts as the
// text "6.8666666666666664e-06".
TEST_F(JsonWriter, RealValuesAreNumbersAtAnyScale)
{
    const double tiny = 6.8666666666666664e-06;
    auto writer = make(JSONOutputter::Lines);
    // An elapsed of 100 is 0.1 ms into the stage.
    writer->onProgress(transfer(3, tiny, 9100001, 100));
    writer->onProgress(Reading(20000, 21000, 0, 0, 500, 3000, tiny, 0, Avemo::Error()));
    const std::vector<json::object> events = parseLines(out.str());
    ASSERT_EQ(events.size(), 2u);
    for (const char* name : {"download", "ping"}) {
        // Comparing the name with "ping" gives a bool used as index: 0 for the download event, 1
        // for the ping event.
        const json::object& event = events[name == std::string("ping")];
        const json::value& progress = event.at(name).at("progress");
        ASSERT_TRUE(progress.is_double()) << json::serialize(event);
        EXPECT_EQ(progress.as_double(), tiny) << "every digit kept";
    }
}
