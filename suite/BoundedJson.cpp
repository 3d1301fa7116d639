#include "suite/BoundedJson.h"

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

namespace Avemo {

bool jsonNestsDeeperThan(const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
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

} // namespace Avemo
