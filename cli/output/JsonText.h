#pragma once
// Property trees keep every value as text, so the JSON writer quotes numbers
// and booleans and escapes "/". cleanJsonText turns the writer's text into the
// JSON that readers expect:
//   1. a quoted value that is exactly true, false or a JSON number is unquoted
//      (object keys and texts such as "02134" or "1e5" stay strings);
//   2. a value wrapped as "__STRING__" ... "__ENDSTRING__" loses the markers and
//      stays a string, whatever it looks like;
//   3. the escaped slash "\/" becomes "/".
// Valid JSON in gives valid JSON out.
#include <boost/property_tree/ptree.hpp>

#include <string>

std::string cleanJsonText(const std::string& text);

// Marks a value that must stay a JSON string even when it looks like a number.
std::string protectedJsonString(const std::string& value);

// A real value as text that the clean-up turns into a JSON number: the text
// the property tree would give it (17 significant digits) when that has no
// exponent, else the same digits written out without one, since the
// clean-up leaves "6.8e-06" a string. A value that is not finite has no JSON
// number; it gets the property tree's text.
std::string jsonNumberText(double value);

// The tree as JSON text (indented when pretty, one line otherwise; ends with a
// newline), cleaned. Throws the property tree writer's exception for a tree
// that JSON cannot represent.
std::string jsonText(const boost::property_tree::ptree& tree, bool pretty);
