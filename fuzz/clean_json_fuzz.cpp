// The JSON text writer and reader that replaced the old text clean-up, with
// any bytes: as a value and a member name (the written document is valid
// JSON and the value reads back as the text, ill-formed UTF-8 replaced), and
// as a JSON text (what the reader takes, the writer writes as valid JSON that
// reads back to the very same text).
#include "suite/JsonReader.h"
#include "suite/JsonWriter.h"
#include "suite/Utf8.h"

#include <boost/json.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

boost::json::value parsedOrAbort(const std::string& text)
{
    boost::json::parse_options options;
    options.max_depth = 100000;
    boost::json::error_code ec;
    boost::json::value value = boost::json::parse(text, ec, {}, options);
    if (ec)
        std::abort();
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    Avemo::JsonTree tree;
    tree.put("number", 42);
    tree.put(Avemo::JsonTree::path_type("value", '\0'), input);
    // Built in code, a node whose members have no names is written as an
    // array; one that must stay an object, whatever its names, says so.
    tree.add_child("names", Avemo::JsonTree(Avemo::JsonValue::container(Avemo::JsonValue::Object)))
        .push_back({input, Avemo::JsonTree(Avemo::JsonValue::text("named"))});
    const std::string expected = Avemo::validUtf8(input);
    for (bool pretty : {false, true}) {
        const boost::json::object root = parsedOrAbort(Avemo::jsonText(tree, pretty)).as_object();
        const boost::json::object& names = root.at("names").as_object();
        if (root.at("value").as_string() != expected || root.at("number") != 42 || names.size() != 1 ||
            names.begin()->key() != expected)
            std::abort();
    }

    Avemo::JsonTree read;
    try {
        read = Avemo::readJsonTree(input);
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
        return 0;
    }
    std::string written;
    try {
        written = Avemo::jsonText(read, false);
    } catch (const boost::property_tree::json_parser::json_parser_error&) {
        // Only a bare value at the top has no place in a document.
        if (!read.data().isScalar())
            std::abort();
        return 0;
    }
    parsedOrAbort(written);
    if (Avemo::jsonText(Avemo::readJsonTree(written, 100000), false) != written)
        std::abort();
    return 0;
}
