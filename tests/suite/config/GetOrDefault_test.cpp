/*
 * Tests that getOrDefault reads a key from an optional JSON section and returns the given default
 * whenever the key is absent, the section is empty, or the stored text does not convert to the
 * default's type. The first test runs a table of JSON literals through five integer types, where
 * each row gives either the expected value or D for the default. The second test covers booleans,
 * floats, strings, dotted paths and findSection. Both tests build their trees from JSON text with
 * tree() and take section "s" through get_child_optional.
 */
#include "suite/config/GetOrDefault.h"

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using Avemo::ConfigSection;
using Avemo::getOrDefault;

// Parses JSON text into a property tree; read_json throws on malformed text, so every test string
// must be valid JSON.
boost::property_tree::ptree tree(const std::string& json)
{
    boost::property_tree::ptree t;
    std::istringstream stream(json);
    boost::property_tree::read_json(stream, t);
    return t;
}

// One JSON literal and the expected result for each of five integer types, held as long long so
// that the largest unsigned 32-bit value and negative values fit in the same row.
struct NumberCase {
    const char* value; // JSON literal
    long long u8, u16, u32, i32, i64; // -999: the default
};

// Marks a column whose expected result is the call's default; -999 never appears in the table as a
// real expectation.
constexpr long long D = -999;

// Trace: "256" overflows uint8_t, so only that column gets the default; "4294967295" fits uint32_t
// and int64_t but not int32_t; "-1" fits only the signed types. A quoted number with surrounding
// spaces still parses, while trailing letters, fractions, booleans, empty text and objects all
// give the default.
const NumberCase numberCases[] = {
    {"0", 0, 0, 0, 0, 0},
    {"\"255\"", 255, 255, 255, 255, 255},
    {"256", D, 256, 256, 256, 256},
    {"65535", D, 65535, 65535, 65535, 65535},
    {"65536", D, D, 65536, 65536, 65536},
    {"4294967295", D, D, 4294967295LL, D, 4294967295LL},
    {"2147483648", D, D, 2147483648LL, D, 2147483648LL},
    {"-1", D, D, D, -1, -1},
    {"-2147483649", D, D, D, D, -2147483649LL},
    {"9223372036854775808", D, D, D, D, D},
    {"\" 42 \"", 42, 42, 42, 42, 42},
    {"\"42abc\"", D, D, D, D, D},
    {"1.5", D, D, D, D, D},
    {"true", D, D, D, D, D},
    {"\"\"", D, D, D, D, D},
    {"{}", D, D, D, D, D},
};

TEST(GetOrDefault, IntegersMustFitTheirType)
{
    for (const NumberCase& c : numberCases) {
        SCOPED_TRACE(c.value);
        // Wraps the literal as the value of key "k" inside section "s", e.g. {"s":{"k":256}}.
        const auto t = tree(std::string("{\"s\":{\"k\":") + c.value + "}}");
        const ConfigSection s = t.get_child_optional("s");
        // A D column is compared against the default passed in that call, not against -999 itself.
        auto expect = [](long long expected, long long got, long long defaultValue) {
            EXPECT_EQ(got, expected == D ? defaultValue : expected);
        };
        // The default 7 is not an expected value anywhere in the table, so a wrong fallback cannot
        // pass as a correct parse.
        expect(c.u8, getOrDefault("k", s, uint8_t{7}), 7);
        expect(c.u16, getOrDefault("k", s, uint16_t{7}), 7);
        expect(c.u32, getOrDefault("k", s, uint32_t{7}), 7);
        expect(c.i32, getOrDefault("k", s, int32_t{7}), 7);
        expect(c.i64, getOrDefault("k", s, int64_t{7}), 7);
    }
}

TEST(GetOrDefault, BooleansFloatsTextsAndPaths)
{
    // Booleans accept true/false and 1/0, whether given as text or as numbers. "two" and "True"
    // are not booleans, which is shown by asking for each with both defaults.
    const auto t = tree(R"({"s":{"t":"true","f":false,"one":1,"zero":"0","two":2,"True":"True",
        "d":"2.5","neg":-0.25,"word":"abc","obj":{"inner":{"x":"5"}},"arr":[1]}})");
    const ConfigSection s = t.get_child_optional("s");
    EXPECT_TRUE(getOrDefault("t", s, false));
    EXPECT_FALSE(getOrDefault("f", s, true));
    EXPECT_TRUE(getOrDefault("one", s, false));
    EXPECT_FALSE(getOrDefault("zero", s, true));
    EXPECT_TRUE(getOrDefault("two", s, true)); // the default
    EXPECT_FALSE(getOrDefault("two", s, false));
    // Case matters: the text "True" is not read as true.
    EXPECT_FALSE(getOrDefault("True", s, false));
    EXPECT_DOUBLE_EQ(getOrDefault("d", s, 0.0), 2.5);
    EXPECT_FLOAT_EQ(getOrDefault("neg", s, 0.0f), -0.25f);
    EXPECT_DOUBLE_EQ(getOrDefault("word", s, 1.0), 1.0);
    EXPECT_EQ(getOrDefault("word", s, "d"), "abc");
    EXPECT_EQ(getOrDefault("obj", s, "d"), ""); // an object's text is empty
    EXPECT_EQ(getOrDefault("missing", s, "d"), "d");
    // Dotted keys descend through nested objects below the section, and a missing leaf gives the
    // default.
    EXPECT_EQ(getOrDefault("obj.inner.x", s, int32_t{0}), 5);
    EXPECT_EQ(getOrDefault("obj.inner.y", s, int32_t{9}), 9);
    // A default-constructed ConfigSection is empty, so every lookup in it returns the default.
    EXPECT_EQ(getOrDefault("k", ConfigSection(), std::string("none")), "none");
    EXPECT_EQ(getOrDefault("k", ConfigSection(), uint8_t{4}), 4);
    // findSection takes a dotted path from the root tree and is true only when every part of the
    // path exists.
    EXPECT_TRUE(Avemo::findSection(t, "s.obj.inner"));
    EXPECT_FALSE(Avemo::findSection(t, "s.nothing"));
}

} // namespace
