#pragma once
// The kernel's CPU counters as the tests read them themselves, apart from
// the client's parser.
#include <cstddef>

namespace TestSupport {

// How many "cpuN" lines /proc/stat has: one per processor it counts.
size_t procStatCoreLines();

} // namespace TestSupport
