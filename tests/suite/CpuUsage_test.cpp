// CPU usage sampling: the "/proc/stat" line parser, the percentages between
// two readings, the sample's JSON, the query over time (scripted and real).
#include "common/ProcStat.h"
#include "common/TestCertificates.h"
#include "common/Within.h"
#include "suite/CpuQuery.h"
#include "suite/CpuUsage.h"
#include "support/LogCapture.h"

#include "suite/JsonWriter.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

using Avemo::CpuCounters;
using Avemo::CpuUsage;

struct LineCase {
    const char* line;
    CpuCounters expected; // total, user, nice, system, idle, iowait, irq, softirq, other
};

TEST(CpuLine, FieldsByTheNumberOfValues)
{
    const LineCase cases[] = {
        {"cpu 1 2 3", {6, 1, 2, 3, 0, 0, 0, 0, 0}}, // idle missing: 0
        {"cpu 1 2 3 4", {10, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"cpu 1 2 3 4 5", {15, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"cpu 1 2 3 4 5 6 7", {28, 1, 2, 3, 4, 5, 6, 7, 0}},
        {"cpu0 1 2 3 4 5 6 7 8", {36, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"cpu 1 2 3 4 5 6 7 8 9 10", {55, 1, 2, 3, 4, 5, 6, 7, 27}},
        // Beyond ten values only the first four are kept; the total sums all.
        {"cpu 1 2 3 4 5 6 7 8 9 10 11", {66, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"cpu\t1\t\t2  3\t 4 ", {10, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"cpu 7 junk 3 4 x1", {14, 7, 0, 3, 4, 0, 0, 0, 0}}, // junk counts as 0, yet as a field
        {"cpu 5 +2 1e3 0x10 4", {1011, 5, 2, 1000, 0, 4, 0, 0, 0}},
        {"cpu", {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        const CpuCounters got = Avemo::parseCpuLine(c.line);
        EXPECT_EQ(got.total, c.expected.total);
        EXPECT_EQ(got.user, c.expected.user);
        EXPECT_EQ(got.nice, c.expected.nice);
        EXPECT_EQ(got.system, c.expected.system);
        EXPECT_EQ(got.idle, c.expected.idle);
        EXPECT_EQ(got.iowait, c.expected.iowait);
        EXPECT_EQ(got.irq, c.expected.irq);
        EXPECT_EQ(got.softirq, c.expected.softirq);
        EXPECT_EQ(got.other, c.expected.other);
    }
}

TEST(CpuLine, NotANumberAndInfinityAreReadAsSuch)
{
    const CpuCounters nan = Avemo::parseCpuLine("cpu NaN 1 2 3");
    EXPECT_TRUE(std::isnan(nan.user));
    EXPECT_TRUE(std::isnan(nan.total));
    const CpuCounters inf = Avemo::parseCpuLine("cpu 1 -Infinity inf 3");
    EXPECT_EQ(inf.nice, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(inf.system, std::numeric_limits<double>::infinity());
}

TEST(CpuLine, OnlyCpuLinesOfAWholeTextInOrder)
{
    const auto lines = Avemo::parseCpuLines("cpu  10 0 0 90\ncpu0 5 0 0 45\nintr 1 2 3\ncpu1 5 0 0 45\nctxt 9\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].total, 100);
    EXPECT_EQ(lines[2].idle, 45);
    EXPECT_TRUE(Avemo::parseCpuLines("").empty());
}

TEST(CpuUsageBetween, PercentagesOfTheElapsedJiffies)
{
    struct Case {
        const char* name;
        CpuCounters previous, current;
        double total, idle, user, system;
    } cases[] = {
        {"75 busy, 25 idle", {1000, 100, 0, 100, 800}, {1100, 160, 0, 115, 825}, 75, 25, 60, 15},
        {"no time elapsed", {1000, 100, 0, 100, 800}, {1000, 100, 0, 100, 800}, 0, 100, 0, 0},
        // A counter that went backwards gives 0, never a negative share.
        {"user went backwards", {1000, 500, 0, 100, 400}, {1100, 450, 0, 250, 400}, 100, 0, 0, 100},
        // Idle went backwards: busy cannot be more than all of the time.
        {"idle went backwards", {1000, 100, 0, 100, 800}, {1100, 300, 0, 100, 700}, 100, 0, 100, 0},
        {"total went backwards", {1000, 100, 0, 100, 800}, {900, 100, 0, 100, 700}, 0, 100, 0, 0},
        {"not a number", {1000, 100, 0, 100, 800}, {NAN, NAN, 0, 100, 800}, 0, 100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CpuUsage usage = Avemo::cpuUsageBetween(c.current, c.previous);
        EXPECT_DOUBLE_EQ(usage.total, c.total);
        EXPECT_DOUBLE_EQ(usage.idle, c.idle);
        EXPECT_DOUBLE_EQ(usage.user, c.user);
        EXPECT_DOUBLE_EQ(usage.system, c.system);
        EXPECT_DOUBLE_EQ(usage.nice, 0);
        EXPECT_DOUBLE_EQ(usage.total + usage.idle, 100);
    }
}

std::string compact(const Avemo::JsonTree& tree)
{
    std::string text = Avemo::jsonText(tree, false);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(CpuUsageJson, FourDecimalsAboveZeroAndZeroAsTheDigit)
{
    CpuUsage usage;
    usage.total = 3.14159;
    usage.user = 12.3456;
    usage.idle = 96.85841;
    usage.other = 1e-9;
    EXPECT_EQ(compact(Avemo::cpuUsageToJson(usage)),
              R"({"total":3.1416,"user":12.3456,"nice":0,"system":0,"idle":96.8584,"iowait":0,)"
              R"("irq":0,"softirq":0,"other":0.0000})");

    Avemo::CpuUsageSample sample;
    sample.timestamp = "2024-05-01 10:00:00.250";
    sample.total = usage;
    sample.cores = {CpuUsage(), usage};
    const auto tree = Avemo::cpuUsageSampleToJson(sample);
    std::vector<std::string> keys;
    for (const auto& child : tree)
        keys.push_back(child.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "timestamp", "cores"}));
    EXPECT_EQ(tree.get_child("cores").size(), 2u);
    EXPECT_EQ(tree.get_child("cores").back().second.get<std::string>("total"), "3.1416");
}

// Readings given by the test, one list per sample.
class ScriptedQuery : public Avemo::Performance::Query {
public:
    explicit ScriptedQuery(std::vector<std::vector<CpuCounters>> readings)
        : Query(boost::shared_ptr<Avemo::ISystemClock>()), m_readings(std::move(readings))
    {
    }

protected:
    std::vector<CpuCounters> readCounters() override
    {
        return m_next < m_readings.size() ? m_readings[m_next++] : std::vector<CpuCounters>();
    }

private:
    std::vector<std::vector<CpuCounters>> m_readings;
    size_t m_next = 0;
};

CpuCounters busy(double total, double idle) { return CpuCounters{total, total - idle, 0, 0, idle}; }

TEST(CpuQuery, ACoreComingOnlineGivesOneEmptySampleThenMeasuresAgain)
{
    KestrunTest::LogCapture log;
    ScriptedQuery query({
        {busy(1000, 800), busy(500, 400)},
        {busy(1100, 825), busy(550, 410)},
        {busy(1200, 850), busy(600, 420), busy(10, 10)}, // a second core comes online
        {busy(1300, 875), busy(650, 430), busy(60, 20)},
        {busy(1400, 900), busy(700, 440), busy(110, 30)},
    });
    const auto primed = query.sample();
    EXPECT_TRUE(primed.cores.empty()) << "the first call only primes";
    EXPECT_EQ(primed.total.idle, 0);

    const auto second = query.sample();
    EXPECT_DOUBLE_EQ(second.total.total, 75);
    ASSERT_EQ(second.cores.size(), 1u);
    EXPECT_DOUBLE_EQ(second.cores[0].total, 80);

    const auto changed = query.sample();
    EXPECT_TRUE(changed.cores.empty());
    EXPECT_EQ(changed.total.total, 0);
    EXPECT_EQ(changed.total.idle, 0);
    EXPECT_TRUE(changed.timestamp.empty());
    EXPECT_EQ(log->count(Avemo::LogWarning, "CPU metrics sized not matching. 3 != 2."), 1u);

    // The reading with the new core is the base of the next sample.
    for (int i = 0; i < 2; ++i) {
        const auto recovered = query.sample();
        ASSERT_EQ(recovered.cores.size(), 2u) << i;
        EXPECT_DOUBLE_EQ(recovered.total.total, 75);
        EXPECT_DOUBLE_EQ(recovered.cores[1].total, 80);
    }
    EXPECT_EQ(log->countContaining("sized not matching"), 1u);
}

TEST(CpuQuery, AnEmptyReadingGivesAnAllZeroSampleWithoutCores)
{
    ScriptedQuery query({{}, {}});
    for (int i = 0; i < 2; ++i) {
        const auto sample = query.sample();
        EXPECT_TRUE(sample.cores.empty());
        EXPECT_EQ(sample.total.total, 0);
        EXPECT_EQ(sample.total.idle, 0);
    }
    Avemo::Performance::Impl::QueryImpl missing(boost::shared_ptr<Avemo::ISystemClock>(), "/nonexistent/stat");
    EXPECT_TRUE(missing.sample().cores.empty());
}

// A path that is no regular file gives no reading, at once: a FIFO in
// place of "/proc/stat" would otherwise hold the stage's sampler for ever.
TEST(CpuQuery, APathThatIsNoRegularFileGivesNoReadingAtOnce)
{
    const std::string dir = TestSupport::makeTempDir("cpu-query");
    ASSERT_EQ(mkfifo((dir + "/stat").c_str(), 0600), 0);
    for (const std::string& path : {dir + "/stat", dir}) {
        SCOPED_TRACE(path);
        const auto cores = TestSupport::within(std::chrono::seconds(5), [path] {
            Avemo::Performance::Impl::QueryImpl query(boost::shared_ptr<Avemo::ISystemClock>(), path);
            query.sample();
            return query.sample().cores.size();
        });
        ASSERT_TRUE(cores) << "still reading after five seconds";
        EXPECT_EQ(*cores, 0u);
    }
    std::filesystem::remove_all(dir);
}

// An unreadable "/proc/stat" between two good readings gives one empty
// sample; the next one measures from the last good reading, never from the
// empty one (which would make it measure nothing: every core 100 % idle).
TEST(CpuQuery, AnUnreadableReadingKeepsTheLastGoodBase)
{
    struct Case {
        const char* name;
        std::vector<std::vector<CpuCounters>> readings;
        size_t emptySamples; // after priming, before the measured one
    } cases[] = {
        {"one unreadable", {{busy(1000, 800), busy(500, 400)}, {}, {busy(1200, 850), busy(600, 420)}}, 1},
        {"two unreadable", {{busy(1000, 800), busy(500, 400)}, {}, {}, {busy(1200, 850), busy(600, 420)}}, 2},
        // Unreadable from the start: the first good reading only primes.
        {"unreadable first", {{}, {busy(1000, 800), busy(500, 400)}, {busy(1200, 850), busy(600, 420)}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedQuery query(c.readings);
        query.sample(); // primes
        for (size_t i = 0; i < c.emptySamples; ++i) {
            const auto empty = query.sample();
            EXPECT_TRUE(empty.cores.empty()) << i;
            EXPECT_EQ(empty.total.idle, 0) << i;
        }
        const auto measured = query.sample();
        ASSERT_EQ(measured.cores.size(), 1u);
        // 200 jiffies, 50 of them idle; the core 100 with 20 idle.
        EXPECT_DOUBLE_EQ(measured.total.total, 75);
        EXPECT_DOUBLE_EQ(measured.total.idle, 25);
        EXPECT_DOUBLE_EQ(measured.cores[0].total, 80);
    }
}

// The kernel's own file: one core per "cpuN" line, and the shares add up.
TEST(CpuQuery, TheRealProcStat)
{
    const size_t coreLines = TestSupport::procStatCoreLines();
    ASSERT_GT(coreLines, 0u) << "no /proc/stat here";

    // Created, then busy on this thread: the first sample covers that time.
    const auto query = Avemo::Performance::createCpuQuery();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    volatile double sink = 0;
    while (std::chrono::steady_clock::now() < until)
        sink = sink + 1;
    const auto sample = query->sample();
    ASSERT_EQ(sample.cores.size(), coreLines);
    EXPECT_TRUE(std::regex_match(sample.timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
        << sample.timestamp;
    double busyPoints = 0;
    EXPECT_NEAR(sample.total.total + sample.total.idle, 100, 1e-9);
    for (const CpuUsage& core : sample.cores) {
        EXPECT_NEAR(core.total + core.idle, 100, 1e-9);
        EXPECT_GE(core.total, 0);
        EXPECT_LE(core.total, 100);
        busyPoints += core.total;
    }
    // One thread busy all the time is 100 points spread over the cores; a
    // query that measured only from its first sample would see nothing.
    EXPECT_GT(busyPoints, 50) << "the first sample must cover the time since creation";
}

} // namespace
