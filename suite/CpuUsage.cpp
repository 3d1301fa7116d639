/*
 * Parses the "cpu" lines of a /proc/stat text into counters, turns two readings into percentages
 * and writes them as JSON. parseCpuLines keeps each line that starts with "cpu" and hands it to
 * parseCpuLine. cpuUsageBetween divides each counter's growth by the growth of the total. The JSON
 * writers render each figure as fixed-point text.
 */
#include "suite/CpuUsage.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <algorithm>
#include <sstream>

namespace Avemo {

namespace {

double fieldValue(const std::string& text)
{
    double value = 0;
    // nan and inf(inity), in any case and with a sign, convert; so does
    // nothing else that is not a number.
    return boost::conversion::try_lexical_convert(text, value) ? value : 0.0;
}

// A share of the elapsed jiffies, within 0..100: a counter that went
// backwards or a reading that is not a number gives 0, never a negative
// or impossible percentage.
double percentOf(double part, double whole)
{
    // The negated test also catches NaN, which a plain whole <= 0 test would let through.
    if (!(whole > 0))
        return 0.0;
    const double percent = 100.0 * part / whole;
    // A negative part (a counter that went back) or a NaN part gives 0: a part of -5 out of 100
    // gives 0, not -5.
    if (!(percent > 0))
        return 0.0;
    return std::min(percent, 100.0);
}

} // namespace

CpuCounters parseCpuLine(const std::string& line)
{
    std::vector<std::string> fields;
    boost::split(fields, line, boost::is_any_of(" \t"), boost::token_compress_on);
    // Blanks at either end would make empty fields: they are no values.
    fields.erase(std::remove(fields.begin(), fields.end(), std::string()), fields.end());

    std::vector<double> v;
    // Field 0 is the "cpu" or "cpuN" label, so the values start at index 1.
    for (size_t i = 1; i < fields.size(); ++i)
        v.push_back(fieldValue(fields[i]));
    const size_t n = v.size();
    // at() gives 0 for values the line lacks; a line of four values has iowait 0.
    const auto at = [&v, n](size_t i) { return i < n ? v[i] : 0.0; };

    CpuCounters counters;
    // total sums every value, including any beyond the tenth that no named field keeps.
    for (double value : v)
        counters.total += value;
    counters.user = at(0);
    counters.nice = at(1);
    counters.system = at(2);
    counters.idle = at(3);
    // With more than ten values the layout is not known, so only the first four are named; with
    // fewer than five, the rest stay 0.
    if (n >= 5 && n <= 10) {
        counters.iowait = at(4);
        counters.irq = at(5);
        counters.softirq = at(6);
        // The eighth to tenth values of the line are folded into other.
        counters.other = at(7) + at(8) + at(9);
    }
    return counters;
}

std::vector<CpuCounters> parseCpuLines(const std::string& text)
{
    std::vector<CpuCounters> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 3, "cpu") == 0)
            lines.push_back(parseCpuLine(line));
    return lines;
}

CpuUsage cpuUsageBetween(const CpuCounters& current, const CpuCounters& previous)
{
    const double elapsed = current.total - previous.total;
    CpuUsage usage;
    // Busy time is the elapsed time minus the growth of idle: with 200 elapsed and idle up by 150,
    // total is 25 and idle is 75.
    usage.total = percentOf(elapsed - (current.idle - previous.idle), elapsed);
    // idle is derived from total, so the two add to 100 even when no time elapsed (total 0, idle
    // 100).
    usage.idle = 100.0 - usage.total;
    usage.user = percentOf(current.user - previous.user, elapsed);
    usage.nice = percentOf(current.nice - previous.nice, elapsed);
    usage.system = percentOf(current.system - previous.system, elapsed);
    usage.iowait = percentOf(current.iowait - previous.iowait, elapsed);
    usage.irq = percentOf(current.irq - previous.irq, elapsed);
    usage.softirq = percentOf(current.softirq - previous.softirq, elapsed);
    usage.other = percentOf(current.other - previous.other, elapsed);
    return usage;
}

JsonTree cpuUsageToJson(const CpuUsage& usage)
{
    const std::pair<const char*, double> fields[] = {
        {"total", usage.total},     {"user", usage.user}, {"nice", usage.nice},
        {"system", usage.system},   {"idle", usage.idle}, {"iowait", usage.iowait},
        {"irq", usage.irq},         {"softirq", usage.softirq}, {"other", usage.other},
    };
    JsonTree tree;
    for (const auto& [name, value] : fields)
        tree.put(name, JsonValue::number(value > 0 ? (boost::format("%.4f") % value).str() : std::string("0")));
    return tree;
}

JsonTree cpuUsageSampleToJson(const CpuUsageSample& sample)
{
    JsonTree tree;
    tree.add_child("total", cpuUsageToJson(sample.total));
    tree.put("timestamp", sample.timestamp);
    JsonTree cores;
    for (const CpuUsage& core : sample.cores)
        cores.push_back({"", cpuUsageToJson(core)});
    tree.add_child("cores", cores);
    return tree;
}

} // namespace Avemo
