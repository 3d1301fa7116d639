#pragma once
#include <map>
#include <string>

namespace Avemo::Http {

// Percent-encodes every byte except ASCII letters, digits and the unreserved
// marks - _ . ! ~ * ' ( ).
std::string percentEncode(const std::string& text);

// Query parameters rendered onto a base text, keys in ascending byte order.
class QueryParameters {
public:
    explicit QueryParameters(std::string base = std::string());

    std::string& operator[](const std::string& key) { return m_parameters[key]; }
    std::string toString() const;

private:
    std::string m_base;
    std::map<std::string, std::string> m_parameters;
};

} // namespace Avemo::Http
