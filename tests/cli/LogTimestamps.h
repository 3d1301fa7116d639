#pragma once
// The program's log lines start with a local time stamp, which a test
// cannot know in advance.
#include <string>

namespace KestrunTest {

// Replaces the time stamp at the start of each line by "[T]".
std::string maskTimestamps(const std::string& text);

} // namespace KestrunTest
