/*
 * Checks text against the JSON number grammar with one index that each step moves forward, so
 * JsonValue::number gives the Number kind only to text that passes and leaves anything else as
 * Text.
 */
#include "suite/JsonTree.h"

namespace Avemo {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips one or more digits; false when there is none.
bool digits(std::string_view text, size_t& at)
{
    const size_t start = at;
    while (at < text.size() && isDigit(text[at]))
        ++at;
    return at > start;
}
} // namespace

bool isJsonNumber(std::string_view text)
{
    size_t at = 0;
    if (at < text.size() && text[at] == '-')
        ++at;
    // A leading zero is taken on its own, so "01" stops at the 1 and fails the final check.
    if (at < text.size() && text[at] == '0')
        ++at;
    else if (!digits(text, at))
        return false;
    // The pre-increment steps past the dot before digits runs, so "1." fails while "1.5" passes.
    if (at < text.size() && text[at] == '.' && !digits(text, ++at))
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (!digits(text, at))
            return false;
    }
    return at == text.size();
}

JsonValue JsonValue::number(std::string value)
{
    const Kind kind = isJsonNumber(value) ? Number : Text;
    return JsonValue(kind, std::move(value));
}

} // namespace Avemo
