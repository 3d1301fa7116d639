#pragma once
#include <string>

namespace Avemo {

enum LatencyMethod : int { LatencyMean = 0, LatencyTrimmedMean = 1, LatencyMin = 2, LatencyMedian = 3 };

// Lower-cases the text in place, then maps "mean", "trimmedmean", "min",
// "median"; any other text gives LatencyMean.
int parseLatencyMethod(std::string& text);
// The name of a method; the trimmed mean is named "mean" when trimmedAsMean.
std::string latencyMethodName(int method, bool trimmedAsMean);

} // namespace Avemo
