#include "suite/http/QueryParameters.h"

#include "suite/Url.h"

namespace Avemo::Http {

std::string percentEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                                c == '\'' || c == '(' || c == ')';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

QueryParameters::QueryParameters(std::string base) : m_base(std::move(base)) {}

std::string QueryParameters::toString() const
{
    std::string out = m_base;
    for (const auto& [key, value] : m_parameters)
        out += "&" + percentEncode(key) + "=" + percentEncode(value);
    // The separator that follows the base becomes '?' when the base is a URL
    // without a query; an '&' inside the base itself is left alone.
    if (!m_parameters.empty() && isUrl(out) && m_base.find('?') == std::string::npos)
        out[m_base.size()] = '?';
    return out;
}

} // namespace Avemo::Http
