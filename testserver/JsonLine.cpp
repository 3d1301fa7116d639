#include "testserver/JsonLine.h"

#include <cstdio>

namespace Avemo::TestServer {

std::string jsonQuoted(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (b < 0x20 || b >= 0x7F) {
            // Bytes outside printable ASCII are shown one by one, so that any
            // input gives valid JSON.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(b));
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

void JsonLine::key(std::string_view name)
{
    // m_text starts as "{", so a length above one means a field is already written and needs a
    // comma first; after add("a", 1) the text is {"a":1, and the next key starts with a comma.
    if (m_text.size() > 1) {
        m_text.push_back(',');
    }
    m_text += jsonQuoted(name);
    m_text.push_back(':');
}

JsonLine& JsonLine::add(std::string_view name, std::string_view value)
{
    key(name);
    m_text += jsonQuoted(value);
    return *this;
}

JsonLine& JsonLine::add(std::string_view name, int64_t value)
{
    key(name);
    m_text += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::add(std::string_view name, bool value)
{
    key(name);
    m_text += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::addRaw(std::string_view name, std::string_view json)
{
    key(name);
    m_text += json;
    return *this;
}

} // namespace Avemo::TestServer
