/*
 * Decodes form-encoded answer bodies into a property tree. Each key is checked by keyPath before
 * the tree sees it, and each value is decoded by formDecode. Pairs are gathered in a separate tree
 * that is swapped in only at the end, so a throw leaves the caller's tree cleared.
 */
#include "suite/http/FormPairs.h"

#include <boost/algorithm/string/replace.hpp>

#include <sstream>

namespace Avemo::Http {

namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The key as a path. Checked before the tree sees it: the tree walks and
// frees paths recursively, one call per part, and asserts on empty parts.
boost::property_tree::ptree::path_type keyPath(const std::string& key, int maxNesting)
{
    int parts = 1;
    size_t partStart = 0;
    // The loop runs one index past the end so that the last part is checked too. For "a.b.c" with
    // maxNesting 2, the second dot makes parts 3 and throws.
    for (size_t i = 0; i <= key.size(); ++i) {
        if (i < key.size() && key[i] != '.')
            continue;
        if (i == partStart)
            throw FormPairsError("a key of the answer has an empty part");
        if (i < key.size() && ++parts > maxNesting)
            throw FormPairsError("a key of the answer nests deeper than " + std::to_string(maxNesting) + " levels");
        partStart = i + 1;
    }
    return boost::property_tree::ptree::path_type(key, '.');
}

} // namespace

std::string formDecode(std::string_view value)
{
    std::string decoded;
    decoded.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            decoded += ' ';
        } else if (c == '%' && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 && hexDigit(value[i + 2]) >= 0) {
            decoded += static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2]));
            i += 2;
        } else {
            decoded += c;
        }
    }
    return decoded;
}

void readFormPairs(const std::string& body, boost::property_tree::ptree& tree, int maxNesting)
{
    tree.clear();
    boost::property_tree::ptree pairs;
    std::string text = body;
    boost::replace_all(text, "&", " ");
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        // Each '=' turns into a blank, so "a==b" still gives key a the value b, and "=b" reads as
        // key b with an empty value.
        boost::replace_all(word, "=", " ");
        std::istringstream parts(word);
        std::string key;
        std::string value;
        parts >> key >> value;
        pairs.put(keyPath(key, maxNesting), formDecode(value));
    }
    tree.swap(pairs);
}

} // namespace Avemo::Http
