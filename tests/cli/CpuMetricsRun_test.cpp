// A whole test (download and upload, both with CPU metrics) run by the
// client's TCP test launcher against the reference test server, through the
// real output writers. The JSON-lines writer shows the samples, about once
// a second with one entry per processor, and their totals agree with the
// test's own reading of /proc/stat over the same time; the human-readable
// and pretty JSON writers show none.
#include "cli/Options.h"
#include "cli/TCPTest.h"
#include "cli/output/HumanReadableOutputter.h"
#include "cli/output/JSONOutputter.h"
#include "common/Percentiles.h"
#include "common/ProcStat.h"
#include "common/ServerProcess.h"
#include "suite/config/EngineConfiguration.h"
#include "suite/stats/SuiteStats.h"

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace Avemo;
using SystemTime = std::chrono::system_clock;

// The aggregate line of /proc/stat, read by the test itself: all values
// summed, and idle (the fourth value).
struct ProcStat {
    int64_t wallMillis;
    double total;
    double idle;
};

ProcStat readProcStat()
{
    std::ifstream stat("/proc/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.find(' ')));
    ProcStat reading{std::chrono::duration_cast<std::chrono::milliseconds>(SystemTime::now().time_since_epoch()).count(),
                     0, 0};
    double value;
    for (int i = 0; fields >> value; ++i) {
        reading.total += value;
        if (i == 3)
            reading.idle = value;
    }
    return reading;
}

// Reads /proc/stat every few milliseconds while it lives.
class StatRecorder {
public:
    StatRecorder()
        : m_thread([this] {
              while (!m_stop) {
                  const ProcStat reading = readProcStat();
                  {
                      std::lock_guard<std::mutex> guard(m_mutex);
                      m_readings.push_back(reading);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(4));
              }
          })
    {
    }
    ~StatRecorder() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // The busy share between the readings nearest the two times, in percent;
    // none when this thread had no reading within 50 ms of either (a loaded
    // machine can hold it back that long).
    std::optional<double> busyBetween(int64_t fromMillis, int64_t toMillis) const
    {
        const ProcStat& a = nearest(fromMillis);
        const ProcStat& b = nearest(toMillis);
        if (std::llabs(a.wallMillis - fromMillis) > 50 || std::llabs(b.wallMillis - toMillis) > 50)
            return std::nullopt;
        const double elapsed = b.total - a.total;
        return elapsed > 0 ? 100.0 * (elapsed - (b.idle - a.idle)) / elapsed : 0.0;
    }

private:
    const ProcStat& nearest(int64_t millis) const
    {
        const ProcStat* best = &m_readings.front();
        for (const ProcStat& r : m_readings)
            if (std::llabs(r.wallMillis - millis) < std::llabs(best->wallMillis - millis))
                best = &r;
        return *best;
    }

    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<ProcStat> m_readings;
    std::thread m_thread;
};

int64_t localMillis(const std::string& text)
{
    std::tm local{};
    int millis = 0;
    std::istringstream in(text);
    in >> std::get_time(&local, "%Y-%m-%d %H:%M:%S");
    char point = 0;
    in >> point >> millis;
    local.tm_isdst = -1;
    return int64_t(std::mktime(&local)) * 1000 + millis;
}

// A download and an upload of `seconds` each, with CPU metrics, against the
// server on loopback.
EngineConfiguration engineFor(int port, uint16_t seconds)
{
    EngineConfiguration engine(nullptr, "");
    Config::Suite& suite = engine.suite();
    suite.setTestServer(ServerEntry(11, "", "127.0.0.1", static_cast<uint16_t>(port)));
    suite.stages().clear();
    for (int32_t type : {Config::StageType::Download, Config::StageType::Upload}) {
        Config::Stage stage(type, 3, seconds, 0, 32000000, 2, 0, 0, false, 100, Config::Stage::UnsetBufferSize,
                            Config::Stage::UnsetBufferSize, Config::defaultConnectionStrategies());
        stage.minTestDurationSeconds = 0;
        stage.isServerUploadEnabled = false;
        stage.withCpuMetrics = true;
        suite.stages().push_back(stage);
    }
    return engine;
}

std::vector<boost::json::object> eventsOf(const std::string& text, const std::string& type)
{
    std::vector<boost::json::object> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const boost::json::object event = boost::json::parse(line).as_object();
        if (event.at("type") == type.c_str())
            events.push_back(event);
    }
    return events;
}

TEST(CpuMetricsRun, JsonLinesShowTheSamplesAndTheyAgreeWithProcStat)
{
    TestServerSupport::ServerProcess server;
    ASSERT_TRUE(server.running());
    EngineConfiguration engine = engineFor(server.port(), 4);
    auto writer = boost::make_shared<Kestrun::JSONOutputter>(Kestrun::OutputSettings(), Kestrun::JSONOutputter::Lines);
    std::ostringstream out;
    writer->setOutputStream(&out);
    TestResult result;
    StatRecorder recorder;
    ASSERT_EQ(Kestrun::runTCPTests(writer, engine, &result, "cpu-run", Kestrun::globalOptions()), 0);
    recorder.stop();

    const auto samples = eventsOf(out.str(), "cpuUsage");
    // Two stages of four seconds: three or four samples each.
    EXPECT_GE(samples.size(), 6u) << out.str();
    EXPECT_LE(samples.size(), 9u);
    const size_t cores = TestSupport::procStatCoreLines();
    // How far each sample's total lies from the test's own reading: the
    // median must be close. On a busy machine whose load comes and goes,
    // a window that is off by the few milliseconds between the two readings
    // can differ more, now and then.
    std::vector<double> differences;
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& usage = samples[i].at("cpuUsage").as_object();
        EXPECT_EQ(usage.at("cores").as_array().size(), cores);
        const double total = usage.at("total").at("total").to_number<double>();
        const double idle = usage.at("total").at("idle").to_number<double>();
        EXPECT_NEAR(total + idle, 100, 0.001);
        if (i == 0)
            continue;
        // Consecutive samples of one stage: the window is exactly the time
        // between their readings, and they come about once a second.
        const int64_t from = localMillis(std::string(samples[i - 1].at("timestamp").as_string()));
        const int64_t to = localMillis(std::string(samples[i].at("timestamp").as_string()));
        if (to - from > 1600)
            continue; // the next stage's first sample
        EXPECT_GE(to - from, 950);
        if (const std::optional<double> busy = recorder.busyBetween(from, to))
            differences.push_back(std::abs(total - *busy));
    }
    EXPECT_GE(differences.size(), 3u);
    EXPECT_LT(TestSupport::median(differences), 5.0);

    // The same samples are in the result's statistics.
    ASSERT_TRUE(result.suiteStats);
    const auto stats = result.suiteStats->toJson();
    EXPECT_EQ(stats.get_child("download.cpuMetrics").size() + stats.get_child("upload.cpuMetrics").size(),
              samples.size());
}

TEST(CpuMetricsRun, OtherWritersShowNoSamples)
{
    TestServerSupport::ServerProcess server;
    ASSERT_TRUE(server.running());
    for (int format : {0, 1}) {
        SCOPED_TRACE(format == 0 ? "human-readable" : "json-pretty");
        EngineConfiguration engine = engineFor(server.port(), 2);
        boost::shared_ptr<Kestrun::BaseEventListener> writer;
        if (format == 0)
            writer = boost::make_shared<Kestrun::HumanReadableOutputter>(Kestrun::OutputSettings(), false);
        else
            writer = boost::make_shared<Kestrun::JSONOutputter>(Kestrun::OutputSettings(), Kestrun::JSONOutputter::Pretty);
        std::ostringstream out;
        writer->setOutputStream(&out);
        TestResult result;
        ASSERT_EQ(Kestrun::runTCPTests(writer, engine, &result, "cpu-run", Kestrun::globalOptions()), 0);
        ASSERT_TRUE(result.suiteStats);
        EXPECT_GE(result.suiteStats->stageStats(Config::StageType::Download)->cpuSampleCount(), 1u)
            << "samples were taken";
        EXPECT_EQ(out.str().find("cpu"), std::string::npos) << out.str();
    }
}

} // namespace
