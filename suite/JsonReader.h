#pragma once
// Reads JSON text from outside (the settings file, the user's supplemental
// data) into a typed tree, keeping what the text says: strings stay strings
// and numbers stay numbers with the very digits they were written with,
// members keep their order, names and repeats, and an empty object or array
// stays one.
#include "suite/BoundedJson.h"
#include "suite/JsonTree.h"

#include <string>

namespace Avemo {

// Throws boost::property_tree::json_parser_error for a text that is not one
// JSON value (ill-formed UTF-8 included, as the configuration's reader
// refuses it) or nests deeper than maxNesting.
JsonTree readJsonTree(const std::string& text, int maxNesting = kMaxJsonNesting);

} // namespace Avemo
