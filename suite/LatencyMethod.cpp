/*
 * Maps latency method names to LatencyMethod values and back. Parsing lower-cases first, so
 * "TrimmedMean" gives LatencyTrimmedMean.
 */
#include "suite/LatencyMethod.h"

#include <boost/algorithm/string/case_conv.hpp>

namespace Avemo {

int parseLatencyMethod(std::string& text)
{
    boost::algorithm::to_lower(text);
    if (text == "trimmedmean")
        return LatencyTrimmedMean;
    if (text == "min")
        return LatencyMin;
    if (text == "median")
        return LatencyMedian;
    // Both "mean" and any unknown text end here.
    return LatencyMean;
}

std::string latencyMethodName(int method, bool trimmedAsMean)
{
    switch (method) {
    case LatencyMean: return "mean";
    case LatencyTrimmedMean: return trimmedAsMean ? "mean" : "trimmedMean";
    case LatencyMin: return "min";
    case LatencyMedian: return "median";
    default: return "unknown";
    }
}

} // namespace Avemo
