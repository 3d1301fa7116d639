#pragma once
// JSON text of a typed tree. Numbers and booleans are written bare and texts
// as strings because the tree says which is which, never because of what a
// text looks like. The layout is the property tree writer's, which scripts
// and services read: members in tree order, a node whose members all have
// empty names as an array, "/" unescaped, pretty with four blanks per level.
#include "suite/JsonTree.h"

#include <string>
#include <string_view>

namespace Avemo {

// The tree as one JSON document ending with a newline: indented when pretty,
// on one line otherwise. Throws boost::property_tree::json_parser_error for a
// tree that JSON cannot represent (a value at the root, or a node with both
// a value and members).
std::string jsonText(const JsonTree& tree, bool pretty);

// Appends the text as a JSON string, quotes included: every character that
// isControlOrFormatCharacter names (controls, the line and paragraph
// separators, the invisible format characters such as the direction
// overrides) escaped, ill-formed UTF-8 replaced by U+FFFD, everything else as
// it is.
void appendJsonString(std::string& out, std::string_view text);

} // namespace Avemo
