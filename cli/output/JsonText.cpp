#include "cli/output/JsonText.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace {

// A quoted true, false or JSON number standing where a value starts: after
// "[", ":" or "," (at most one blank between) or at the start of a line after
// blanks. The lookahead leaves object keys alone: only a key is followed by ":".
// Numbers follow JSON's grammar, so leading zeros, exponents, a leading plus
// and a trailing point stay quoted.
const boost::regex& quotedScalar()
{
    static const boost::regex pattern(
        R"re(((?:[\[:,] ?)|^[ \t]*)"(true|false|-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?)"(?![ \t\r\n]*:))re",
        boost::regex::perl);
    return pattern;
}

const boost::regex& protectedString()
{
    static const boost::regex pattern(R"re("__STRING__(.*?)__ENDSTRING__")re", boost::regex::perl);
    return pattern;
}

// Rewrites the escape "\/" as "/", walking escapes pairwise so that an escaped
// backslash followed by a slash ("\\/" in the text) is left as it is.
std::string unescapeSlashes(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            if (text[i + 1] != '/')
                out += '\\';
            out += text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::string cleanJsonText(const std::string& text)
{
    std::string step1 = boost::regex_replace(text, quotedScalar(), "$1$2", boost::format_perl);
    std::string step2 = boost::regex_replace(step1, protectedString(), "\"$1\"", boost::format_perl);
    return unescapeSlashes(step2);
}

std::string protectedJsonString(const std::string& value)
{
    return "__STRING__" + value + "__ENDSTRING__";
}

std::string jsonNumberText(double value)
{
    constexpr int digits = std::numeric_limits<double>::max_digits10;
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(digits);
    out << value;
    std::string text = out.str();
    if (text.find('e') == std::string::npos || !std::isfinite(value))
        return text;
    // As many decimals as put the last of those digits after the point.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    std::ostringstream full;
    full.imbue(std::locale::classic());
    full << std::fixed;
    full.precision(std::max(0, digits - 1 - exponent));
    full << value;
    return full.str();
}

std::string jsonText(const boost::property_tree::ptree& tree, bool pretty)
{
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, pretty);
    return cleanJsonText(out.str());
}
