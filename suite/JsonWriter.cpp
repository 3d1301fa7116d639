#include "suite/JsonWriter.h"

#include "suite/PrintableText.h"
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

// A "\\u" escape of a character; one outside the Basic Multilingual Plane as
// its surrogate pair, as JSON writes it.
void appendEscape(std::string& out, uint32_t codePoint)
{
    static const char hex[] = "0123456789ABCDEF";
    const auto unit = [&](uint32_t value) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(value >> shift) & 15];
    };
    if (codePoint > 0xFFFF) {
        unit(0xD800 + ((codePoint - 0x10000) >> 10));
        unit(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
    } else {
        unit(codePoint);
    }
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
        default: {
            // What JSON may carry raw but a reader must not receive raw:
            // controls that terminals obey, separators at which line readers
            // end a JSON line, and the format characters that reorder a
            // bidirectional terminal's line. Escaped, they read back the same.
            const Utf8Sequence sequence = nextUtf8Sequence(text);
            length = sequence.length;
            if (!sequence.valid)
                out += "\xEF\xBF\xBD";
            else if (isControlOrFormatCharacter(sequence.codePoint))
                appendEscape(out, sequence.codePoint);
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
