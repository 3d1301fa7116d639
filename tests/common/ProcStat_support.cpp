/*
 * Counts /proc/stat lines matching "cpu", digits and whitespace, so the summed "cpu " line is left
 * out.
 */
#include "common/ProcStat.h"

#include <fstream>
#include <regex>
#include <string>

namespace TestSupport {

size_t procStatCoreLines()
{
    static const std::regex core(R"(cpu\d+\s.*)");
    std::ifstream stat("/proc/stat");
    size_t n = 0;
    for (std::string line; std::getline(stat, line);)
        n += std::regex_match(line, core);
    return n;
}

} // namespace TestSupport
