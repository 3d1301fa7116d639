// Feeds arbitrary text to the "/proc/stat" parser and the usage arithmetic:
// the file is outside input, so whatever it holds must give numbers within
// 0..100 that add up, and valid JSON text for every sample.
#include "suite/CpuUsage.h"
#include "suite/JsonWriter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(const Avemo::CpuUsage& usage)
{
    for (double v : {usage.total, usage.user, usage.nice, usage.system, usage.idle, usage.iowait, usage.irq,
                     usage.softirq, usage.other})
        if (!(v >= 0 && v <= 100))
            std::abort();
    if (std::fabs(usage.total + usage.idle - 100) > 1e-9)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<Avemo::CpuCounters> lines = Avemo::parseCpuLines(text);
    Avemo::CpuUsageSample sample;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const Avemo::CpuUsage usage = Avemo::cpuUsageBetween(lines[i + 1], lines[i]);
        check(usage);
        sample.cores.push_back(usage);
    }
    // A single line against itself: no time elapsed.
    const Avemo::CpuCounters one = Avemo::parseCpuLine(text);
    const Avemo::CpuUsage still = Avemo::cpuUsageBetween(one, one);
    check(still);
    sample.total = still;
    sample.timestamp = text.substr(0, 32);
    Avemo::jsonText(Avemo::cpuUsageSampleToJson(sample), false);
    return 0;
}
