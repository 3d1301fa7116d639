/*
 * Replaces each line's leading bracketed date and millisecond stamp and its blank with "[T] ", so
 * logged text compares exactly.
 */
#include "cli/LogTimestamps.h"

#include <boost/regex.hpp>

namespace KestrunTest {

std::string maskTimestamps(const std::string& text)
{
    static const boost::regex stamp("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] ");
    return boost::regex_replace(text, stamp, "[T] ");
}

} // namespace KestrunTest
