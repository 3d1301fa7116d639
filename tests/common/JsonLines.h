#pragma once
// A log of one JSON object a line that another process appends to as
// things end (a connection closed, say): its records once it has been quiet
// for a while, for a reader who cannot know how many are still to come.
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace TestSupport {

// The file's objects once no line was added for quietMillis (other lines
// are skipped), waiting maxMillis at most.
std::vector<boost::json::object> jsonLinesOnceQuiet(const std::string& path, int quietMillis = 300,
                                                    int maxMillis = 5000);

} // namespace TestSupport
