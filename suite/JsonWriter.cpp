#include "suite/JsonWriter.h"

#include "suite/Utf8.h"

#include <boost/property_tree/json_parser/error.hpp>

namespace Avemo {

namespace {

[[noreturn]] void unrepresentable()
{
    throw boost::property_tree::json_parser::json_parser_error("ptree contains data that cannot be represented in JSON format",
                                                  "", 0);
}

bool allMembersUnnamed(const JsonTree& node)
{
    for (const auto& member : node)
        if (!member.first.empty())
            return false;
    return true;
}

void newline(std::string& out, bool pretty, int indent)
{
    if (pretty) {
        out += '\n';
        out.append(static_cast<size_t>(4 * indent), ' ');
    }
}

void writeValue(std::string& out, const JsonValue& value)
{
    switch (value.kind()) {
    case JsonValue::Number:
    case JsonValue::Boolean: out += value.str(); break;
    case JsonValue::Null: out += "null"; break;
    case JsonValue::Object: out += "{}"; break;
    case JsonValue::Array: out += "[]"; break;
    case JsonValue::Text: appendJsonString(out, value.str()); break;
    }
}

void writeNode(std::string& out, const JsonTree& node, int indent, bool pretty)
{
    const JsonValue& value = node.data();
    if (value.isScalar() && (indent == 0 || !node.empty()))
        unrepresentable();
    if (indent > 0 && node.empty()) {
        writeValue(out, value);
        return;
    }
    // A node is an array when no member has a name: below the root when it
    // was built in code, also at the root when it was read as an array. An
    // object read from JSON stays one, and no name is ever dropped.
    const bool array = value.kind() != JsonValue::Object && (indent > 0 || value.kind() == JsonValue::Array) &&
                       allMembersUnnamed(node);
    out += array ? '[' : '{';
    bool first = true;
    for (const auto& [name, child] : node) {
        if (!first)
            out += ',';
        first = false;
        newline(out, pretty, indent + 1);
        if (!array) {
            appendJsonString(out, name);
            out += pretty ? ": " : ":";
        }
        writeNode(out, child, indent + 1, pretty);
    }
    // The property tree writer breaks the line after the opening bracket
    // even when nothing follows.
    if (pretty && first)
        out += '\n';
    if (!first)
        newline(out, pretty, indent);
    out += array ? ']' : '}';
}

void appendEscape(std::string& out, unsigned int codePoint)
{
    static const char hex[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(codePoint >> shift) & 15];
}

// A well-formed character that JSON may carry raw but a reader must not
// receive raw: DEL and the 8-bit controls (C2 80 to C2 9F), which terminals
// obey like an escape sequence, and the line and paragraph separators, which
// readers that split lines on them take for the end of a JSON line. The
// character's code point, or 0 for one that is written as it is.
unsigned int escapedCharacter(std::string_view character)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(character[i]); };
    if (character.size() == 2 && byte(0) == 0xC2 && byte(1) <= 0x9F)
        return byte(1);
    if (character.size() == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9))
        return 0x2000u | (byte(2) & 0x3Fu);
    return 0;
}

} // namespace

void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text.front());
        size_t length = 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                appendEscape(out, c);
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                const Utf8Sequence sequence = nextUtf8Sequence(text);
                length = sequence.length;
                if (!sequence.valid)
                    out += "\xEF\xBF\xBD";
                else if (const unsigned int escaped = escapedCharacter(text.substr(0, length)))
                    appendEscape(out, escaped);
                else
                    out.append(text.substr(0, length));
            }
        }
        text.remove_prefix(length);
    }
    out += '"';
}

std::string jsonText(const JsonTree& tree, bool pretty)
{
    std::string out;
    writeNode(out, tree, 0, pretty);
    out += '\n';
    return out;
}

} // namespace Avemo
