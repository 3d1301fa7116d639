#pragma once
// How busy the processors were between two readings of "/proc/stat": the
// counters of one "cpu" line, the percentages between two of them, and a
// sample of the whole machine and of each core.
#include "suite/JsonTree.h"
#include <string>
#include <vector>

namespace Avemo {

// The nine figures of one "cpu" line of "/proc/stat".
struct CpuFields {
    double total = 0;
    double user = 0;
    double nice = 0;
    double system = 0;
    double idle = 0;
    double iowait = 0;
    double irq = 0;
    double softirq = 0;
    double other = 0;
};

// One "cpu" line, in jiffies. total is the sum of every value of the line.
struct CpuCounters : CpuFields {};

// The same names as percentages of the time between two readings.
struct CpuUsage : CpuFields {};

struct CpuUsageSample {
    std::string timestamp;     // local time with milliseconds; empty for an empty sample
    CpuUsage total;            // the aggregate line
    std::vector<CpuUsage> cores; // one per core line, in file order
};

// The counters of one line of "/proc/stat" that begins with "cpu". Fields
// are separated by blanks or tabs; a field that is not a number counts as
// 0, and so does a field the line does not have. Lines of more than ten
// values carry only user, nice, system and idle.
CpuCounters parseCpuLine(const std::string& line);
// Every "cpu" line of a whole "/proc/stat" text, in order; other lines are
// skipped.
std::vector<CpuCounters> parseCpuLines(const std::string& text);

// The percentages of `current` since `previous`, each within 0..100; idle is
// 100 - total. Without time between them every field is 0 and idle is 100.
CpuUsage cpuUsageBetween(const CpuCounters& current, const CpuCounters& previous);

// {"total", "user", "nice", "system", "idle", "iowait", "irq", "softirq",
// "other"}: each "%.4f" when above 0, else "0" (text the JSON clean-up turns
// into numbers).
JsonTree cpuUsageToJson(const CpuUsage& usage);
// {"total": {...}, "timestamp": ..., "cores": [{...}, ...]}.
JsonTree cpuUsageSampleToJson(const CpuUsageSample& sample);

} // namespace Avemo
