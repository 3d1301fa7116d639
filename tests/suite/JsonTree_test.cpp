// The typed JSON tree: a value is a number or a boolean because of the C++
// type it was put with, a text is a string whatever it holds; the writer lays
// trees out as the property tree's own writer does; the reader keeps what a
// text says; ill-formed UTF-8 becomes U+FFFD as Python's "replace" makes it.
#include "suite/JsonReader.h"
#include "suite/JsonTree.h"
#include "suite/JsonWriter.h"
#include "suite/Utf8.h"

#include <boost/json.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Avemo::JsonTree;
using Avemo::JsonValue;
namespace json = boost::json;

json::value parseStrictly(const std::string& text)
{
    json::error_code ec;
    json::value value = json::parse(text, ec);
    EXPECT_FALSE(ec) << "not JSON: " << text;
    return value;
}

// Texts that used to turn into something else on their way out.
const std::vector<std::string> HostileTexts = {
    "42", "-1e5", "0", "02134", "true", "false", "null", "", " 7 ",
    "__STRING__", "__ENDSTRING__", "__STRING__ Town", "__STRING__\",\"x\":1,\"y\":\"__ENDSTRING__",
    "say \"1\"", "back\\slash", "\\", "a\\/b", "\\/", "/", "https://r.test/a/b",
    std::string("nul\0end", 7), "\x01\x1f\x7f", "\b\f\n\r\t", "\x1b[2J\x1b]0;title\x07",
    "\xe2\x80\xa8\xe2\x80\xa9", "Troms\xc3\xb8 \xe2\x9c\x93 \xf0\x9d\x84\x9e",
    "bad\xff", "cut\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\x80",
};

TEST(JsonTree, EveryTextIsWrittenAsTheStringItIs)
{
    for (const std::string& text : HostileTexts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        JsonTree tree;
        tree.put("v", text);
        tree.put("n", 1);
        JsonTree keyed(JsonValue::container(JsonValue::Object)); // even a member named ""
        keyed.push_back({text, JsonTree(JsonValue::text(text))});
        tree.add_child("k", keyed);
        tree.add_child("a", JsonTree()).push_back({"", JsonTree(JsonValue::text(text))});
        const std::string expected = Avemo::validUtf8(text);
        for (bool pretty : {false, true}) {
            const std::string written = Avemo::jsonText(tree, pretty);
            const json::object root = parseStrictly(written).as_object();
            EXPECT_EQ(std::string(root.at("v").as_string()), expected) << written;
            EXPECT_EQ(root.at("n"), 1);
            ASSERT_EQ(root.at("k").as_object().size(), 1u);
            EXPECT_EQ(std::string(root.at("k").as_object().begin()->key()), expected);
            EXPECT_EQ(std::string(root.at("a").as_array().at(0).as_string()), expected);
        }
    }
}

// DEL, every 8-bit control, the two separators and the invisible format
// characters reach no reader raw: a terminal obeys the controls, line
// readers end a line at a separator, and a terminal that orders text by
// direction shows the rest of the line reversed after an override (or
// figures reordered after a right-to-left mark). Each is written as \uXXXX
// and reads back as itself.
TEST(JsonTree, CharactersReadersActOnAreEscaped)
{
    std::vector<unsigned int> codePoints = {0x7F, 0x2028, 0x2029, 0x061C, 0x200E, 0x200F, 0xFFF9, 0xFFFA, 0xFFFB};
    for (unsigned int cp = 0x80; cp <= 0x9F; ++cp)
        codePoints.push_back(cp);
    for (unsigned int cp = 0x202A; cp <= 0x202E; ++cp)
        codePoints.push_back(cp);
    for (unsigned int cp = 0x2066; cp <= 0x206F; ++cp)
        codePoints.push_back(cp);
    for (const unsigned int cp : codePoints) {
        const std::string character = cp < 0x80    ? std::string(1, static_cast<char>(cp))
                                      : cp < 0x800 ? std::string{static_cast<char>(0xC0 | (cp >> 6)),
                                                                 static_cast<char>(0x80 | (cp & 0x3F))}
                                                   : std::string{static_cast<char>(0xE0 | (cp >> 12)),
                                                                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                                                 static_cast<char>(0x80 | (cp & 0x3F))};
        const std::string text = "a" + character + "b";
        SCOPED_TRACE(::testing::PrintToString(text));
        JsonTree tree;
        tree.put(text, text);
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", cp);
        for (bool pretty : {false, true}) {
            const std::string written = Avemo::jsonText(tree, pretty);
            EXPECT_EQ(written.find(character), std::string::npos) << written;
            EXPECT_NE(written.find(std::string("\"a") + escape + "b\""), std::string::npos) << written;
            const json::object root = parseStrictly(written).as_object();
            ASSERT_EQ(root.size(), 1u);
            EXPECT_EQ(std::string(root.begin()->key()), text);
            EXPECT_EQ(std::string(root.begin()->value().as_string()), text);
        }
    }
}

TEST(JsonTree, TypesComeFromWhatWasPut)
{
    JsonTree tree;
    tree.put("int", 42);
    tree.put("negative", int64_t{-9007199254740993});
    tree.put("byte", uint8_t{200});
    tree.put("short", int16_t{-1});
    tree.put("half", 12.5);
    tree.put("tenth", 0.1);
    tree.put("yes", true);
    tree.put("no", false);
    tree.put("digits", std::string("42"));
    tree.put("word", "true");
    tree.put("nan", std::numeric_limits<double>::quiet_NaN());
    tree.put("inf", std::numeric_limits<double>::infinity());
    tree.put("preformatted", JsonValue::number("12.500"));
    tree.put("exponent", JsonValue::number("-1.5e5"));
    tree.put("notANumber", JsonValue::number("02134"));
    tree.put("null", JsonValue::null());
    EXPECT_EQ(Avemo::jsonText(tree, false),
              R"({"int":42,"negative":-9007199254740993,"byte":200,"short":-1,"half":12.5,)"
              R"("tenth":0.10000000000000001,"yes":true,"no":false,"digits":"42","word":"true",)"
              R"("nan":"nan","inf":"inf","preformatted":12.500,"exponent":-1.5e5,"notANumber":"02134","null":null})"
              "\n");
    // Getters read the text as before, whatever the kind.
    EXPECT_EQ(tree.get<int>("digits"), 42);
    EXPECT_EQ(tree.get<std::string>("int"), "42");
    EXPECT_EQ(tree.get<bool>("yes"), true);
    EXPECT_EQ(tree.get<int>("word", -1), -1);
    EXPECT_EQ(tree.get<double>("preformatted"), 12.5);
}

TEST(JsonTree, JsonNumberGrammar)
{
    for (const char* good : {"0", "-0", "7", "-12", "1.5", "0.25", "1e5", "1E+5", "-2.5e-3", "12345678901234567890"})
        EXPECT_TRUE(Avemo::isJsonNumber(good)) << good;
    for (const char* bad : {"", "-", "01", "+1", "1.", ".5", "1e", "1e+", "0x10", "1 ", " 1", "nan", "inf", "1.2.3"})
        EXPECT_FALSE(Avemo::isJsonNumber(bad)) << bad;
}

// The same tree of texts, once as a property tree and once typed.
struct TwinTrees {
    boost::property_tree::ptree plain;
    JsonTree typed;
    void put(const std::string& path, const std::string& text)
    {
        plain.put(path, text);
        typed.put(path, text);
    }
    void append(const std::string& path, const std::string& text)
    {
        plain.get_child(path).push_back({"", boost::property_tree::ptree(text)});
        typed.get_child(path).push_back({"", JsonTree(JsonValue::text(text))});
    }
};

// The layout scripts read is the property tree writer's; its output, with
// its escaped slashes undone, is the ground truth for texts.
TEST(JsonTree, LayoutIsThePropertyTreeWritersLayout)
{
    std::vector<TwinTrees> trees(3);
    trees[1].put("a", "x/y");
    trees[2].put("type", "result");
    trees[2].put("ping.jitter", "0.75");
    trees[2].put("empty", "");
    trees[2].put("list", "");
    trees[2].append("list", "one");
    trees[2].append("list", "two \"2\"");
    trees[2].put("nested.deeper.deepest", "\x01 tab\t");
    for (const TwinTrees& t : trees) {
        for (bool pretty : {false, true}) {
            std::ostringstream out;
            boost::property_tree::write_json(out, t.plain, pretty);
            std::string expected = out.str();
            for (size_t at = expected.find("\\/"); at != std::string::npos; at = expected.find("\\/", at))
                expected.erase(at, 1);
            EXPECT_EQ(Avemo::jsonText(t.typed, pretty), expected);
        }
    }
}

// A member added by name to what was read as an array keeps its name.
TEST(JsonTree, NamedMembersAreNeverDropped)
{
    for (const char* text : {"[1]", R"({"a":[1]})"}) {
        SCOPED_TRACE(text);
        JsonTree tree = Avemo::readJsonTree(text);
        JsonTree& list = std::string(text) == "[1]" ? tree : tree.get_child("a");
        list.put("Settings.GDPRTimeStamp", 1700000000);
        const json::value written = parseStrictly(Avemo::jsonText(tree, false));
        const json::object& named = std::string(text) == "[1]" ? written.as_object() : written.at("a").as_object();
        EXPECT_EQ(named.at("Settings").at("GDPRTimeStamp"), 1700000000);
    }
}

TEST(JsonTree, TreesJsonCannotHoldAreRefused)
{
    JsonTree valueAtRoot(JsonValue::text("x"));
    EXPECT_THROW(Avemo::jsonText(valueAtRoot, false), boost::property_tree::json_parser_error);
    JsonTree both;
    both.put("a", 1);
    both.get_child("a").put("b", 2);
    EXPECT_THROW(Avemo::jsonText(both, true), boost::property_tree::json_parser_error);
}

TEST(JsonTree, ReaderKeepsWhatTheTextSays)
{
    struct Case {
        const char* text;
        const char* written; // compact
    } cases[] = {
        {R"({"n":1.50,"e":-1.5E+5,"big":123456789012345678901234567890,"s":"42","t":true,"z":null})",
         R"({"n":1.50,"e":-1.5E+5,"big":123456789012345678901234567890,"s":"42","t":true,"z":null})"},
        {R"( { "o" : { } , "a" : [ ] , "l" : [ 1 , "2" , [ ] , { "k" : "v" } ] } )",
         R"({"o":{},"a":[],"l":[1,"2",[],{"k":"v"}]})"},
        {R"({"dup":1,"dup":2,"a.b":"dotted name","":"empty name"})",
         R"({"dup":1,"dup":2,"a.b":"dotted name","":"empty name"})"},
        {R"({"s":"\u0000\u001f\"\\\/\u00e9\ud834\udd1e"})", "{\"s\":\"\\u0000\\u001F\\\"\\\\/\xc3\xa9\xf0\x9d\x84\x9e\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Avemo::jsonText(Avemo::readJsonTree(c.text), false), std::string(c.written) + "\n");
    }
    const JsonTree settings = Avemo::readJsonTree(R"({"Settings":{"GDPRTimeStamp":1700000000,"Name":"123"}})");
    EXPECT_EQ(settings.get<int64_t>("Settings.GDPRTimeStamp"), 1700000000);
    EXPECT_EQ(settings.get<int64_t>("Settings.Name"), 123);
    EXPECT_EQ(settings.get_child("Settings.Name").data().kind(), JsonValue::Text);
    // A value at the top is read; the writer refuses it as the root of a document.
    EXPECT_EQ(Avemo::readJsonTree("5").data(), JsonValue::number("5"));
}

TEST(JsonTree, ReaderRefusesWhatIsNotOneJsonValue)
{
    for (const std::string text : {"", "{", "{\"a\":1}x", "{'a':1}", "[1,]", "{\"a\":1,}", "// c\n{}", "NaN",
                                   "{\"a\":\"bad\xff\"}", "{\"a\":\"\x01\"}", "{\"a\":01}"}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_THROW(Avemo::readJsonTree(text), boost::property_tree::json_parser_error);
    }
    EXPECT_NO_THROW(Avemo::readJsonTree(std::string(64, '[') + std::string(64, ']'), 64));
    EXPECT_THROW(Avemo::readJsonTree(std::string(65, '[') + std::string(65, ']'), 64),
                 boost::property_tree::json_parser_error);
    EXPECT_THROW(Avemo::readJsonTree(std::string(1000000, '['), 64), boost::property_tree::json_parser_error);
}

// Each ill-formed part is one U+FFFD, cut where Python's "replace" cuts it.
TEST(Utf8, IllFormedPartsBecomeOneReplacementEach)
{
    const std::string R = "\xef\xbf\xbd";
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ASCII", "plain ASCII"},
        {"\xc3\xa9\xe2\x9c\x93\xf0\x9d\x84\x9e", "\xc3\xa9\xe2\x9c\x93\xf0\x9d\x84\x9e"},
        {"\xe2\x82", R},
        {"\xe2\x82" "A", R + "A"},
        {"\xf0\x9d\x84", R},
        {"\xed\xa0\x80", R + R + R},
        {"\xc0\xaf", R + R},
        {"\xf4\x90\x80\x80", R + R + R + R},
        {"\xff", R},
        {"a\xc3", "a" + R},
        {"\xe0\x80\x80", R + R + R},
        {"\xf0\x80", R + R},
        {"\x80\xbf", R + R},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Avemo::validUtf8(c.in), c.out) << ::testing::PrintToString(c.in);
}

} // namespace
