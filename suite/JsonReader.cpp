/*
 * Parses JSON text into a JsonTree with Boost.JSON's event parser. TreeBuilder receives the events
 * and puts each scalar or container where place() decides: the root for the first value, a member
 * under the pending key, or an array element with an empty name. m_open is a stack of the
 * containers being filled, pushed when one begins and popped when it ends. Key, string and number
 * parts build up in m_key and m_text until their final event. readJsonTree runs a single pass and
 * turns every parse failure into a property_tree json_parser_error.
 */
#include "suite/JsonReader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include <vector>

namespace Avemo {

namespace {

// Builds the tree from the parser's events. Strings, names and numbers may
// arrive in parts; the parts are collected until the last one.
class TreeBuilder {
public:
    // No size limits are set, so only the nesting depth given to readJsonTree bounds the input.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    JsonTree root;

    bool on_document_begin(boost::json::error_code&) { return true; }
    bool on_document_end(boost::json::error_code&) { return true; }
    bool on_object_begin(boost::json::error_code&) { return open(JsonValue::Object); }
    bool on_object_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_array_begin(boost::json::error_code&) { return open(JsonValue::Array); }
    bool on_array_end(std::size_t, boost::json::error_code&) { return close(); }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return append(m_key, s); }
    // The final key part joins the earlier parts; m_key is emptied only when place uses it for the
    // member.
    bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) { return append(m_key, s); }
    bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) { return append(m_text, s); }
    bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&)
    {
        append(m_text, s);
        // m_text is moved into the value, and scalar then clears it for the next string or number.
        return scalar(JsonValue::text(std::move(m_text)));
    }
    bool on_number_part(boost::json::string_view s, boost::json::error_code&) { return append(m_text, s); }
    // Numbers keep their source text rather than the converted value, so "1.50" stays "1.50" in
    // the tree.
    bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
    bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
    bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }
    bool on_bool(bool b, boost::json::error_code&) { return scalar(JsonValue::boolean(b)); }
    bool on_null(boost::json::error_code&) { return scalar(JsonValue::null()); }
    bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

private:
    static bool append(std::string& to, boost::json::string_view s)
    {
        to.append(s.data(), s.size());
        return true;
    }

    bool number(boost::json::string_view s)
    {
        append(m_text, s);
        return scalar(JsonValue::number(std::move(m_text)));
    }

    // The new node's place: the root, a member under the pending name, or
    // the next element of an array.
    JsonTree& place(JsonValue value)
    {
        if (m_open.empty()) {
            // The first value replaces the root, so a document that is a bare scalar such as 42
            // becomes a root holding that number.
            root = JsonTree(std::move(value));
            return root;
        }
        JsonTree& parent = *m_open.back();
        // Array elements get empty names; an object member takes the pending key, which is then
        // cleared so it cannot name a later value.
        const std::string name = parent.data().kind() == JsonValue::Array ? std::string() : std::move(m_key);
        m_key.clear();
        // The new child is returned so open can push its address and fill it with the events that
        // follow.
        return parent.push_back({name, JsonTree(std::move(value))})->second;
    }

    bool scalar(JsonValue value)
    {
        place(std::move(value));
        m_text.clear();
        return true;
    }

    bool open(JsonValue::Kind kind)
    {
        m_open.push_back(&place(JsonValue::container(kind)));
        return true;
    }

    bool close()
    {
        // Pops the innermost container; the parser pairs every end event with its begin, so the
        // stack is never empty here.
        m_open.pop_back();
        return true;
    }

    std::vector<JsonTree*> m_open; // the containers being filled, innermost last
    std::string m_key;
    std::string m_text;
};

} // namespace

JsonTree readJsonTree(const std::string& text, int maxNesting)
{
    boost::json::parse_options options;
    // A nesting below 1 is raised to 1, so 0 or -3 allow one level.
    options.max_depth = static_cast<std::size_t>(maxNesting < 1 ? 1 : maxNesting);
    boost::json::basic_parser<TreeBuilder> parser(options);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops after one complete value, so for "{}{}" used is 2 of 4 and the trailing
    // text counts as an error.
    if (!ec && used != text.size())
        ec = boost::json::error::extra_data;
    if (ec)
        throw boost::property_tree::json_parser::json_parser_error(ec.message(), "", 0);
    return std::move(parser.handler().root);
}

} // namespace Avemo
