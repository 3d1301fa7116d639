#pragma once
// The media type of an answer as its Content-Type header names it. Type and
// subtype are case-insensitive and may carry parameters ("; charset=utf-8")
// with blanks around them, so "Application/JSON ; charset=utf-8" names the
// same type as "application/json".
#include <string>
#include <string_view>

namespace Avemo::Http {

// The type/subtype of a Content-Type value in lower case, without its
// parameters and the blanks around it.
std::string mediaType(std::string_view contentType);

// True when the Content-Type value names JSON ("application/json").
bool isJsonMediaType(std::string_view contentType);

} // namespace Avemo::Http
