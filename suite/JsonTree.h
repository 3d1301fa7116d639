#pragma once
// A property tree whose values know their JSON type. The plain property tree
// keeps every value as text, so its JSON writer can only guess which texts
// were numbers; guessing from the text turned a place named "true" into a
// boolean. Here the type is fixed where the value is put: a C++ number
// becomes a JSON number (written as the property tree writes numbers, doubles
// with 17 significant digits), a bool a JSON boolean, and any text a JSON
// string, whatever it looks like. Getters convert the stored text as the plain
// tree does, so "123" reads as 123 whether it was stored as text or number.
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/stream_translator.hpp>

#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>

namespace Avemo {

class JsonValue {
public:
    // Object and Array mark a container read from JSON, so that an empty one
    // is written back as {} or []; a tree built in code leaves its
    // containers as Text and gets the property tree's layout.
    enum Kind : unsigned char { Text, Number, Boolean, Null, Object, Array };

    JsonValue() = default;
    static JsonValue text(std::string value) { return JsonValue(Text, std::move(value)); }
    // A number given as its JSON text ("12.500", "-3"); a text that is not a
    // JSON number stays a string, so nothing but a number is ever unquoted.
    static JsonValue number(std::string value);
    static JsonValue boolean(bool value) { return JsonValue(Boolean, value ? "true" : "false"); }
    static JsonValue null() { return JsonValue(Null, std::string()); }
    static JsonValue container(Kind kind) { return JsonValue(kind, std::string()); }

    Kind kind() const { return m_kind; }
    // The value as text: a string's characters, a number's digits, "true" or
    // "false"; empty for null and containers.
    const std::string& str() const { return m_text; }
    // Writing this value needs something between the quotes or in their place.
    bool isScalar() const { return m_kind == Number || m_kind == Boolean || m_kind == Null || !m_text.empty(); }

    bool operator==(const JsonValue&) const = default;

private:
    JsonValue(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}

    Kind m_kind = Text;
    std::string m_text;
};

// The JSON grammar of a number: optional minus, no leading zeros, optional
// fraction, optional exponent.
bool isJsonNumber(std::string_view text);

// Converts between a JsonValue and type T for the tree's get and put.
template <typename T> class JsonValueTranslator {
public:
    using internal_type = JsonValue;
    using external_type = T;

    boost::optional<T> get_value(const JsonValue& value) const
    {
        if constexpr (std::is_same_v<T, std::string>)
            return value.str();
        else
            return TextTranslator().get_value(value.str());
    }

    boost::optional<JsonValue> put_value(const T& value) const
    {
        if constexpr (std::is_same_v<T, bool>) {
            return JsonValue::boolean(value);
        } else if constexpr (std::is_arithmetic_v<T>) {
            const boost::optional<std::string> text = TextTranslator().put_value(value);
            if (!text)
                return boost::none;
            // "nan" and "inf" are no JSON numbers; they stay the texts they were.
            if constexpr (std::is_floating_point_v<T>)
                if (!std::isfinite(value))
                    return JsonValue::text(*text);
            return JsonValue::number(*text);
        } else {
            static_assert(std::is_convertible_v<const T&, std::string>, "no JSON value for this type");
            return JsonValue::text(std::string(value));
        }
    }

private:
    using TextTranslator = boost::property_tree::stream_translator<char, std::char_traits<char>,
                                                                   std::allocator<char>, std::decay_t<T>>;
};

using JsonTree = boost::property_tree::basic_ptree<std::string, JsonValue>;

} // namespace Avemo

namespace boost::property_tree {

template <typename T> struct translator_between<Avemo::JsonValue, T> {
    using type = Avemo::JsonValueTranslator<T>;
};

template <> struct translator_between<Avemo::JsonValue, Avemo::JsonValue> {
    using type = id_translator<Avemo::JsonValue>;
};

} // namespace boost::property_tree
