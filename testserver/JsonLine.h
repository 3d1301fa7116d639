#pragma once
// Builds one flat JSON object as text, fields in the order they are added.
// Strings are escaped, so outside text (client ids, commands) is safe in it.
#include <cstdint>
#include <string>
#include <string_view>

namespace Avemo::TestServer {

std::string jsonQuoted(std::string_view text);

class JsonLine {
public:
    JsonLine& add(std::string_view key, std::string_view value);
    JsonLine& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    JsonLine& add(std::string_view key, int64_t value);
    JsonLine& add(std::string_view key, int value) { return add(key, static_cast<int64_t>(value)); }
    JsonLine& add(std::string_view key, uint64_t value) { return add(key, static_cast<int64_t>(value)); }
    JsonLine& add(std::string_view key, bool value);
    // value must already be JSON (an object or array built elsewhere).
    JsonLine& addRaw(std::string_view key, std::string_view json);

    std::string text() const { return m_text + "}"; }

private:
    void key(std::string_view name);
    std::string m_text = "{";
};

} // namespace Avemo::TestServer
