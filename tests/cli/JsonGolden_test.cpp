// The exact bytes of every JSON text the client writes, for an ordinary run:
// the three JSON output styles, both result-saving bodies and the settings
// file. Scripts and services read these texts, so any change to them must be
// deliberate: record new golden texts with KESTRUN_RECORD_GOLDEN=1 set,
// review the difference, and commit it.
#include "output/OutputTestSupport.h"
#include "cli/ResultSaveBody.h"
#include "cli/Version.h"
#include "cli/output/JSONOutputter.h"
#include "cli/settings/JSONSettingsStorage.h"
#include "common/TestCertificates.h"
#include "suite/CpuUsage.h"
#include "suite/config/Stage.h"
#include "suite/posix/ThreadFactory.h"
#include "suite/stats/SuiteStats.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

using Avemo::Reading;
using Avemo::ServerEntry;
using Avemo::Kestrun::JSONOutputter;
using Avemo::Kestrun::OutputSettings;

// Golden files are read from and recorded into the source tree, so recorded texts can be reviewed
// and committed.
const std::string GoldenDir = std::string(KESTRUN_SOURCE_DIR) + "/tests/cli/data/golden/";

std::string readFile(const std::string& path)
{
    // Binary mode keeps the bytes exact; a missing file reads as an empty string, which then fails
    // the comparison.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What differs between runs of the same data: the events' own clock and
// whether a terminal is attached.
std::string withoutRunFacts(const std::string& text)
{
    // Matches `"timestamp":` with or without a space, followed by a second-precision UTC time, so
    // the compact and pretty styles are both covered; `$1` keeps the key, and the time becomes
    // "<now>".
    static const std::regex stamp(R"re(("timestamp": ?)"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re");
    // Covers the JSON form `"initiation":"user"` and the form-encoded `initiation=background`;
    // either value becomes "<who>".
    static const std::regex initiation(R"re(("initiation":"|initiation=)(user|background))re");
    return std::regex_replace(std::regex_replace(text, stamp, R"($1"<now>")"), initiation, "$1<who>");
}

void expectGolden(const std::string& name, const std::string& text)
{
    const std::string path = GoldenDir + name;
    const std::string actual = withoutRunFacts(text);
    // When the variable is set, the normalized text is written as the new golden text and nothing
    // is compared, so the test passes.
    if (std::getenv("KESTRUN_RECORD_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    EXPECT_EQ(actual, readFile(path)) << "golden text " << path;
}

ServerEntry server(int id, const std::string& sponsor, const std::string& name)
{
    ServerEntry entry = OutputTest::server(id, sponsor, name);
    // Gives each server its own port, for example 8081 for id 11.
    entry.port = static_cast<uint16_t>(8070 + id);
    return entry;
}

Reading reading(uint32_t stageType, double progress, int64_t bytes, int64_t elapsed)
{
    // The speed is bytes times 1,000,000 divided by elapsed, for example 32,111,111 bytes over
    // 750,000 gives 42,814,814 after integer division; the elapsed time is clamped to at least 1,
    // so zero cannot divide.
    Reading r = OutputTest::transfer(stageType, progress, bytes * 1000000 / std::max<int64_t>(elapsed, 1), bytes,
                                     elapsed);
    // A fixed start time, so the output does not depend on when the test runs.
    r.startWallClock = 1700000000250000;
    return r;
}

Avemo::JsonTree supplemental()
{
    Avemo::JsonTree tree;
    // The dotted keys build a nested `rack` object holding a string, a number and a boolean beside
    // a top-level string.
    tree.put("site", "lab 7");
    tree.put("rack.row", "B");
    tree.put("rack.unit", 12);
    tree.put("rack.cooled", true);
    return tree;
}

// A run that measured everything, its statistics and what saving needs.
TestResult ordinaryResult()
{
    using namespace Avemo::EngineStats;
    using StageType = Avemo::Config::StageType;
    TestResult r;
    r.latency.latency = 12.5;
    r.latency.jitter = 0.75;
    r.latency.duration = 480000;
    r.latency.startTime = "2023-11-14T22:13:20Z";
    r.latency.endTime = "2023-11-14T22:13:21Z";
    r.download.speed = 12500000;
    r.download.duration = 3000000;
    r.download.bytes = 37500000;
    r.download.startTime = "2023-11-14T22:13:21Z";
    r.download.endTime = "2023-11-14T22:13:24Z";
    r.download.connectionCount = 4;
    r.download.samples.push_back({1000000, 11, 12500000, 12500000});
    r.download.samples.push_back({2000000, 22, 25000000, 12500000});
    r.clientUpload.speed = 2500000;
    r.clientUpload.duration = 3000000;
    r.clientUpload.bytes = 7500000;
    r.clientUpload.connectionCount = 2;
    r.serverUpload.speed = 2400000;
    r.serverUpload.bytes = 7200000;
    r.serverUpload.duration = 2900000;
    r.uploadMethod = TestResult::ClientUpload;
    r.packetLoss.sent = 500;
    r.packetLoss.received = 495;
    r.packetLoss.highestId = 499;
    r.packetLoss.duplicates = 0;
    r.packetLoss.lossPercent = 1.0;
    r.start.network = {"10.0.0.2", "eth0", "02:00:00:00:00:01", "203.0.113.9"};
    r.end.network = {"10.0.0.2", "eth0", "02:00:00:00:00:01", ""};
    r.config.serverId = 11;
    r.config.isp = "Loopback ISP";
    r.config.configurationKey = "key-1";
    r.config.selectionMethod = "latency";
    r.config.testMethod = "tcp";
    r.config.serverAddress = "127.0.0.1";
    r.config.downloadStartConnections = 4;
    r.config.uploadStartConnections = 2;
    r.config.retrievedAt = 1700000000;
    // One server answered pings with a version; the other failed with an error, so both shapes are
    // written.
    Avemo::PingDetails details;
    details.server = server(11, "Sponsor One", "Oslo");
    details.latency = 0.5;
    details.jitter = 0.125;
    details.remoteIp = "127.0.0.1";
    details.networkInfo = r.start.network;
    details.pings = {0.5, 0.625};
    details.success = true;
    details.major = 2;
    details.minor = 11;
    details.patch = 3;
    details.build = "testserver";
    Avemo::PingDetails failed;
    failed.server = server(12, "Sponsor Two", "Bergen");
    failed.error = Avemo::Error(17, 110, "Timeout occurred in connect.");
    r.selection.closestServers = {details.server};
    r.selection.pingDetails = {details, failed};
    r.selection.elapsed = 250;
    r.selection.timestamp = "2023-11-14T22:13:19Z";
    r.supplementalData = supplemental();

    // Statistics with real threads, two connections for each transfer stage, a CPU sample each and
    // two loaded-latency measurements, so every statistics section has content.
    auto threads = boost::make_shared<Avemo::Posix::ThreadFactory>();
    r.suiteStats = boost::make_shared<SuiteStats>(threads);
    auto latency = r.suiteStats->createLatencyStats(StageType::Latency);
    latency->addPing(500);
    latency->addPing(625);
    for (int32_t type : {StageType::Download, StageType::Upload}) {
        auto throughput = r.suiteStats->createThroughputStats(type);
        for (int n = 0; n < 2; ++n) {
            auto connection = throughput->newConnection();
            connection->setServer(server(11, "Sponsor One", "Oslo"));
            connection->setOpenedAt(1000 + n);
            connection->addSample(100000, 1250000, false);
            connection->addSample(700000, 2500000, false);
            connection->setClosedAt(3000000);
        }
        throughput->add(OutputTest::cpuSample());
    }
    r.suiteStats->addLoadedLatency(LoadedLatency::MeasurementType::TcpDownload,
                                   {LoadedLatency::Measurement(0, 1700000000000, 21.25, 0.5),
                                    LoadedLatency::Measurement(1, 1700000000100, 19.5, 0)});
    return r;
}

Avemo::Kestrun::DeviceInfo ordinaryDevice(const TestResult& result)
{
    Avemo::Kestrun::DeviceInfo device;
    // Every identifier is a fixed value, so the saved bodies are byte-for-byte stable.
    device.deviceId = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    device.unameKnown = true;
    device.version = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.0-1";
    device.machine = "x86_64";
    device.release = "6.1.0-1-amd64";
    device.os = "Linux";
    device.platform = Avemo::Kestrun::kUserAgentPlatform;
    device.hid = "a1b2c3%3D";
    device.sid = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
    device.guid = "5E5C2B5A-0F7D-4C8B-9E3A-1B2C3D4E5F60";
    // The hash is computed from the result, so it follows any change to `ordinaryResult`.
    device.hash = Avemo::Kestrun::computeResultHash(result);
    // The device points at the result, which must outlive it; the tests keep the result in a local
    // variable for that reason.
    device.result = &result;
    return device;
}

class JsonGolden : public ::testing::Test {
protected:
    void SetUp() override { OutputTest::installConsoleLogger(); }
    // Clears the log sink so later tests do not write into this fixture's logger.
    void TearDown() override { Avemo::CLI::setLogRecordSink(nullptr); }

    // Every event of a whole run, in the order a run delivers them; returns
    // standard output followed by what went to standard error.
    std::string wholeRun(int style)
    {
        OutputSettings settings;
        // Optional sections are switched on, so the golden texts cover them too.
        settings.selectionDetails = true;
        settings.stageTimestamps = true;
        settings.deltaPerf = true;
        // A manual clock moves only when the test advances it, so every time-derived value in the
        // output is fixed.
        auto clock = boost::make_shared<OutputTest::ManualClock>();
        auto writer = boost::make_shared<JSONOutputter>(settings, style, clock);
        std::ostringstream out;
        writer->setOutputStream(&out);
        // Captures standard error for the length of the run; it is appended after a separator
        // line.
        OutputTest::StreamCapture errors(std::cerr);

        const ServerEntry one = server(11, "Sponsor One", "Oslo");
        const ServerEntry two = server(12, "Sponsor Two", "Bergen");
        const ServerEntry three = server(13, "Sponsor Three", "Tromso");
        writer->onServerList({one, two, three});
        writer->onSelectionStart(3);
        writer->onServerLatency(one, 512);
        writer->onServerLatency(two, 1375);
        // One failed server, so the failure event is recorded as well.
        writer->onServerFailed(three, Avemo::Error(17, 110, "Timeout occurred in connect."));
        writer->onSelectionComplete(one, 512);
        writer->onServerSelected(one, boost::none, "Loopback ISP");
        writer->onTestStart("127.0.0.1", {"10.0.0.2", "eth0", "02:00:00:00:00:01", "203.0.113.9"});
        writer->onLog(Avemo::LogWarning, "", "", 1, "Receive error: 104 (Connection reset by peer)");

        writer->onProgress(Reading(500, 625, 0, 1700000000000000, 200000, 125, 0.4, 0, Avemo::Error()));
        Reading latency(12500, 12000, 0, 1700000000000000, 480000, 750, 1.0, 0, Avemo::Error());
        latency.stageType = 2;
        writer->onProgress(latency);
        writer->onStageComplete(latency);

        // Two transfer stages, each with three progress steps (progress 0.25, 0.5, 0.75, elapsed
        // 750,000 apart, clock advanced 150,000 before each) and a final reading at progress 1.0
        // naming two servers.
        for (uint32_t type : {3u, 4u}) {
            const int64_t base = type == 3 ? 31000000 : 7100000;
            for (int step = 1; step <= 3; ++step) {
                clock->monotonic += 150000;
                writer->onProgress(reading(type, step / 4.0, base + step * 1111111, step * 750000));
            }
            Reading final = reading(type, 1.0, base + 4 * 1111111, 3000000);
            final.servers = std::vector<ServerEntry>{one, two};
            writer->onStageComplete(final);
        }
        writer->onCpuUsage(OutputTest::cpuSample());
        writer->onResultPersisted("0A1B2C3D-0000-4000-8000-00000000002A",
                                  "https://www.kestrun.example/kestrun/results/0a1b2c3d");
        writer->onTestComplete(ordinaryResult());
        writer->onError("Cannot read: Connection reset by peer", Avemo::Error(3, "Cannot read: "));
        // Run before returning, so later tests start from a zero-byte last progress.
        forgetLastEmittedBytes();
        return out.str() + "--- standard error ---\n" + errors.text();
    }

    // Progress events are compared with the last one printed by any writer
    // of the process; a writer whose output nobody reads prints one of 0
    // bytes, as a fresh process starts, so that other tests see no trace of
    // this run.
    static void forgetLastEmittedBytes()
    {
        std::ostringstream discarded;
        JSONOutputter writer(OutputSettings(), JSONOutputter::Lines, boost::make_shared<OutputTest::ManualClock>());
        writer.setOutputStream(&discarded);
        writer.onProgress(OutputTest::transfer(3, 0.0, 0, 0));
    }
};

// Each style is compared against its own golden file.
TEST_F(JsonGolden, JsonLines) { expectGolden("run.jsonl", wholeRun(JSONOutputter::Lines)); }

TEST_F(JsonGolden, CompactJson) { expectGolden("run.json", wholeRun(JSONOutputter::Compact)); }

TEST_F(JsonGolden, PrettyJson) { expectGolden("run.json-pretty", wholeRun(JSONOutputter::Pretty)); }

TEST_F(JsonGolden, SavedJsonBody)
{
    const TestResult result = ordinaryResult();
    // The result stays in a named variable because the device holds a pointer to it.
    expectGolden("save-body.json", Avemo::Kestrun::buildJsonSaveBody(ordinaryDevice(result)));
}

TEST_F(JsonGolden, SavedFormBody)
{
    const TestResult result = ordinaryResult();
    // A newline is appended so the golden form file ends with one.
    expectGolden("save-body.form", Avemo::Kestrun::buildLegacySaveForm(ordinaryDevice(result), "Acme & Co") + "\n");
}

// The consent time as the client keeps it, then the same file read back and
// saved again with a further value of each kind.
TEST_F(JsonGolden, SettingsFile)
{
    const std::string folder = TestSupport::makeTempDir("golden-settings") + "/.config/avemo";
    {
        // The first storage is closed before the file is read, so the golden text shows what it
        // leaves behind.
        Avemo::CLI::JSONSettingsStorage storage(folder);
        ASSERT_TRUE(storage.setInt64("Settings.GDPRTimeStamp", 1700000000));
    }
    const std::string file = folder + "/" + Avemo::CLI::JSONSettingsStorage::FileName;
    expectGolden("settings-consent.json", readFile(file));
    // Reopening the same folder reads the consent value back, then adds a string, a boolean, a
    // double and a negative int, the last under a second section.
    Avemo::CLI::JSONSettingsStorage storage(folder);
    ASSERT_TRUE(storage.setString("Settings.Language", "nb-NO"));
    ASSERT_TRUE(storage.setBool("Settings.Progress", true));
    ASSERT_TRUE(storage.setDouble("Settings.Scale", 1.5));
    ASSERT_TRUE(storage.setInt("Other.Count", -3));
    expectGolden("settings-resaved.json", readFile(file));
}

} // namespace
