#pragma once
// The property tree's JSON reader recurses once per nesting level, so a text
// from outside (a web service's answer, a file) that nests deeply enough would
// run the thread out of stack. Such texts are measured before they are read.
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace Avemo {

// Nesting as deep as anything this program reads needs, with room to spare.
inline constexpr int kMaxJsonNesting = 64;

// True when the text opens more than limit objects or arrays inside each
// other; brackets inside strings do not count.
bool jsonNestsDeeperThan(const std::string& text, int limit);

// Reads the text into the tree with the property tree's JSON reader. A text
// nesting deeper than maxNesting is refused with the reader's own exception,
// json_parser_error, before the reader sees it.
void readJsonText(const std::string& text, boost::property_tree::ptree& tree, int maxNesting = kMaxJsonNesting);

// Why readJsonText refuses the text, in words for the user: "is empty",
// "nests deeper than 64 levels", or "is not JSON at line L, column C: what"
// (both counted from 1, the column in bytes). Empty when the text is one
// JSON value that nests no deeper than maxNesting.
std::string jsonProblem(const std::string& text, int maxNesting = kMaxJsonNesting);

} // namespace Avemo
