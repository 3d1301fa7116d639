/*
 * Reduces a Content-Type value to its lower-case type/subtype, which decides whether a body is
 * read as JSON.
 */
#include "suite/http/MediaType.h"

namespace Avemo::Http {

std::string mediaType(std::string_view contentType)
{
    // Without a ';', find returns npos and substr keeps the whole value.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.front()))
        type.remove_prefix(1);
    while (!type.empty() && blank(type.back()))
        type.remove_suffix(1);
    std::string lower(type);
    // Only ASCII letters are lowered, whatever the locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool isJsonMediaType(std::string_view contentType)
{
    return mediaType(contentType) == "application/json";
}

} // namespace Avemo::Http
