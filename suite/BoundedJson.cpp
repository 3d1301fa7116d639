/*
 * Guards JSON reading against deep nesting. A quick scan counts open brackets outside strings, and
 * readJsonText refuses a too-deep text before the property tree's reader recurses into it.
 * jsonProblem turns any refusal into a message with a line and column.
 */
#include "suite/BoundedJson.h"

#include <boost/json/stream_parser.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <sstream>

namespace Avemo {

bool jsonNestsDeeperThan(const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the byte after it, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // Returns at the first bracket past the limit: with a limit of 64, the 65th unclosed
            // bracket ends the scan.
            if (++depth > limit)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

void readJsonText(const std::string& text, boost::property_tree::ptree& tree, int maxNesting)
{
    if (jsonNestsDeeperThan(text, maxNesting))
        throw boost::property_tree::json_parser_error(
            "nesting deeper than " + std::to_string(maxNesting) + " levels", "", 0);
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
}

std::string jsonProblem(const std::string& text, int maxNesting)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return "is empty";
    if (jsonNestsDeeperThan(text, maxNesting))
        return "nests deeper than " + std::to_string(maxNesting) + " levels";
    boost::json::parse_options options;
    options.max_depth = static_cast<std::size_t>(maxNesting) + 1;
    boost::json::stream_parser parser({}, options);
    boost::json::error_code ec;
    std::size_t at = parser.write_some(text.data(), text.size(), ec);
    // When the parser took fewer bytes than the text without an error, it stopped after one whole
    // value, so the rest is reported as extra data.
    if (!ec && at == text.size())
        parser.finish(ec);
    else if (!ec)
        ec = boost::json::error::extra_data;
    if (!ec) {
        // The property tree's reader refuses some texts that this one takes:
        // then its own words say why, with the line it stopped on.
        boost::property_tree::ptree tree;
        try {
            readJsonText(text, tree, maxNesting);
        } catch (const boost::property_tree::json_parser_error& e) {
            return "is not JSON at line " + std::to_string(e.line()) + ": " + e.message();
        }
        return std::string();
    }
    at = std::min(at, text.size());
    const std::size_t newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    const std::size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    const std::size_t column = at - lineStart + 1;
    return "is not JSON at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + ec.message();
}

} // namespace Avemo
