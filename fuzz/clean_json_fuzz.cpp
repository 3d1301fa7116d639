// The JSON text writer and reader that replaced the old text clean-up, with
// any bytes: as a value and a member name (the written document is valid
// JSON and the value reads back as the text, ill-formed UTF-8 replaced), and
// as a JSON text (what the reader takes, the writer writes as valid JSON that
// reads back to the very same text). No written text holds a control, a
// line separator or a direction control raw.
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

// Whether the written text holds, raw, a character that a terminal obeys or
// a line reader breaks at: C0 but the pretty layout's line feeds, DEL, C1
// (C2 80 to C2 9F), U+2028 and U+2029; or one that reorders a line shown by
// direction: U+061C (D8 9C), U+200E and U+200F (E2 80 8E, 8F), U+202A to
// U+202E (E2 80 AA to AE), U+2066 to U+206F (E2 81 A6 to AF), U+FFF9 to
// U+FFFB (EF BF B9 to BB). The writer escapes them all.
bool holdsRawControls(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const unsigned char third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
            (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) || (c == 0xD8 && next == 0x9C) ||
            (c == 0xE2 && next == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE))) ||
            (c == 0xE2 && next == 0x81 && third >= 0xA6 && third <= 0xAF) ||
            (c == 0xEF && next == 0xBF && third >= 0xB9 && third <= 0xBB))
            return true;
    }
    return false;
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
        const std::string text = Avemo::jsonText(tree, pretty);
        if (holdsRawControls(text))
            std::abort();
        const boost::json::object root = parsedOrAbort(text).as_object();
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
    if (holdsRawControls(written))
        std::abort();
    if (Avemo::jsonText(Avemo::readJsonTree(written, 100000), false) != written)
        std::abort();
    return 0;
}
