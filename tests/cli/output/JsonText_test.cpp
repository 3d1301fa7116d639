/*
 * Tests the JSON text helpers. cleanJsonText unquotes string values written as plain JSON integers
 * or decimals, with no exponent and no leading zero, and the words true and false. It leaves keys
 * strings, strips the __STRING__/__ENDSTRING__ protection and writes escaped slashes plainly.
 * jsonText writes a property tree through that clean-up, and jsonNumberText spells a double with
 * no exponent. A parameterized table checks each clean-up case and that its output still parses.
 */
#include "cli/output/JsonText.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

// One table row: the name used in the test name, the input text, the expected output.
struct CleanCase {
    const char* name;
    const char* input;
    const char* expected;
};

class CleanJsonTextTable : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanJsonTextTable, CleansAndStaysValid)
{
    const CleanCase& c = GetParam();
    const std::string out = cleanJsonText(c.input);
    EXPECT_EQ(out, c.expected);
    boost::json::error_code ec;
    // Parsing the output also guards the expected texts of the table against typos.
    boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << "not valid JSON: " << out;
}

// The row name becomes the parameter part of the test name, so names must be unique and made of
// letters, digits or underscores as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanJsonTextTable,
    ::testing::Values(
        CleanCase{"integer", R"({"a":"12"})", R"({"a":12})"},
        CleanCase{"negativeReal", R"({"a":"-1.5"})", R"({"a":-1.5})"},
        CleanCase{"booleans", R"({"a":"true","b":"false"})", R"({"a":true,"b":false})"},
        CleanCase{"zero", R"({"a":"0","b":"-0","c":"0.25"})", R"({"a":0,"b":-0,"c":0.25})"},
        CleanCase{"arrayElements", R"(["1","x","true"])", R"([1,"x",true])"},
        CleanCase{"prettyLines", "{\n    \"a\": \"1\",\n    \"b\": [\n        \"2\"\n    ]\n}\n",
                  "{\n    \"a\": 1,\n    \"b\": [\n        2\n    ]\n}\n"},
        // object keys stay strings, also when they look like numbers
        CleanCase{"numericKeyCompact", R"({"a":"x","2":"y"})", R"({"a":"x","2":"y"})"},
        CleanCase{"numericKeyPretty", "{\n    \"2\": \"3\",\n    \"true\": \"x\"\n}\n",
                  "{\n    \"2\": 3,\n    \"true\": \"x\"\n}\n"},
        CleanCase{"numericKeyBeforeBlankColon", R"({"a":"x", "7" : "8"})", R"({"a":"x", "7" : 8})"},
        // only JSON numbers are unquoted
        CleanCase{"leadingZero", R"({"zip":"02134","n":"00","m":"-01"})", R"({"zip":"02134","n":"00","m":"-01"})"},
        CleanCase{"notNumbers", R"({"a":"1e5","b":"+1","c":"1.","d":".5","e":"True","f":"1 "})",
                  R"({"a":"1e5","b":"+1","c":"1.","d":".5","e":"True","f":"1 "})"},
        CleanCase{"protected", R"({"id":"__STRING__123__ENDSTRING__","x":"4"})", R"({"id":"123","x":4})"},
        CleanCase{"protectedBoolean", R"(["__STRING__true__ENDSTRING__"])", R"(["true"])"},
        CleanCase{"slash", R"({"url":"https:\/\/example.test\/r\/1"})", R"({"url":"https://example.test/r/1"})"},
        // an escaped backslash before a slash keeps its meaning
        CleanCase{"escapedBackslashThenSlash", R"({"p":"a\\\/b","q":"c\\"})", R"({"p":"a\\/b","q":"c\\"})"},
        CleanCase{"quoteInsideText", R"({"a":"say \"1\"","b":"x:\"2\""})", R"({"a":"say \"1\"","b":"x:\"2\""})"},
        CleanCase{"textEndingInSeparator", R"(["a,","1"])", R"(["a,",1])"}),
    [](const ::testing::TestParamInfo<CleanCase>& info) { return std::string(info.param.name); });

TEST(JsonText, TreeWithLookAlikeTextsStaysValid)
{
    boost::property_tree::ptree tree;
    tree.put("supplemental.2", "x");
    tree.put("supplemental.postcode", "02134");
    tree.put("isp", "1");
    // The protected id must come out as the plain string "0123".
    tree.put("result.id", protectedJsonString("0123"));
    tree.put("result.url", "https://r.test/a/b");
    for (bool pretty : {false, true}) {
        const std::string text = jsonText(tree, pretty);
        boost::json::error_code ec;
        auto value = boost::json::parse(text, ec);
        ASSERT_FALSE(ec) << text;
        const auto& root = value.as_object();
        EXPECT_EQ(root.at("supplemental").as_object().at("2"), "x");
        EXPECT_EQ(root.at("supplemental").as_object().at("postcode"), "02134");
        // The plain value "1" is unquoted to a number.
        EXPECT_EQ(root.at("isp").as_int64(), 1);
        EXPECT_EQ(root.at("result").as_object().at("id"), "0123");
        EXPECT_EQ(root.at("result").as_object().at("url"), "https://r.test/a/b");
        // Both styles end the text with a newline.
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(pretty, text.find("\n    ") != std::string::npos);
    }
}

// Real values as number texts: what the property tree writes, unless that
// has an exponent; then the same digits in full, which parse back to the
// same value once the clean-up has unquoted them.
TEST(JsonText, RealValuesBecomeNumbersWithEveryDigit)
{
    // Each value with the text jsonNumberText must give: full digits, as 0.095 to seventeen
    // significant digits, and never an exponent.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {0.5, "0.5"},
        {0.095, "0.095000000000000001"},
        {37.1235, "37.1235"},
        {0.0001, "0.0001"},
        {6.8666666666666664e-06, "0.0000068666666666666664"},
        {-2.5e-07, "-0.00000024999999999999999"},
        {1.5e20, "150000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        boost::property_tree::ptree tree;
        tree.put("v", c.value);
        const std::string treeText = jsonText(tree, false);
        // The tree's own text is compared only when it has no exponent.
        if (treeText.find('e') == std::string::npos) {
            EXPECT_EQ(treeText, std::string(R"({"v":)") + jsonNumberText(c.value) + "}\n") << "unchanged";
        }
        EXPECT_EQ(jsonNumberText(c.value), c.text);
        // Put as a string, the number text is unquoted by the clean-up and must parse back to the
        // exact value.
        tree.put("v", jsonNumberText(c.value));
        const boost::json::value parsed = boost::json::parse(jsonText(tree, false));
        EXPECT_EQ(parsed.at("v").to_number<double>(), c.value);
    }
}

} // namespace
