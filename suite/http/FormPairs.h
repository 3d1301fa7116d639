#pragma once
// The body of a web service's answer that is not JSON: key=value pairs joined
// by '&', the way a form is encoded. A dotted key is a path ("save.shareUrl"
// is the member shareUrl of save). The body comes from the network, so a key
// may not nest deeper than the JSON answers may, nor have an empty part.
#include "suite/BoundedJson.h"

#include <boost/property_tree/ptree.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace Avemo::Http {

// An answer whose keys cannot be stored as paths.
class FormPairsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A form value decoded once: '+' is a blank and "%XY" the byte with the
// hexadecimal value XY; a '%' without two hexadecimal digits after it stays
// as it is.
std::string formDecode(std::string_view value);

// Reads the pairs into the tree, replacing what it held. Pairs are separated
// by '&' or white space; in each, the first '='-separated word is the key and
// the second the value (a=b=c gives a the value b, a word without '=' gives
// its key an empty value). Values are decoded with formDecode, keys are
// taken as they are; the last of several equal keys wins. Throws
// FormPairsError, leaving the tree empty, when a key has an empty part
// ("a.", ".a", "a..b") or more than maxNesting parts.
void readFormPairs(const std::string& body, boost::property_tree::ptree& tree, int maxNesting = kMaxJsonNesting);

} // namespace Avemo::Http
