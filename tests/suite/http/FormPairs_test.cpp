// The pairs of an answer that is not JSON: values decoded once as a form
// encodes them, keys taken as paths only when the tree can hold them.
#include "suite/http/FormPairs.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using Avemo::Http::FormPairsError;
using Avemo::Http::formDecode;
using Avemo::Http::readFormPairs;
using boost::property_tree::ptree;

std::string repeated(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

TEST(FormPairs, ValuesAreDecodedOnce)
{
    struct Case {
        std::string encoded, decoded;
    } cases[] = {
        {"https%3A%2F%2Fwww.kestrun.example%2Fkestrun%2Fresults%2F77",
         "https://www.kestrun.example/kestrun/results/77"},
        {"a+b%20c", "a b c"},
        {"%2B1", "+1"},
        {"%252F", "%2F"}, // once, not twice
        {"%e2%82%AC", "\xE2\x82\xAC"},
        {"%00", std::string(1, '\0')},
        {"%1b%5B2J", "\x1b[2J"},
        // Malformed escapes stay as they came.
        {"%zz", "%zz"}, {"%", "%"}, {"50%", "50%"}, {"%4", "%4"}, {"%4g1", "%4g1"}, {"%%41", "%A"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(formDecode(c.encoded), c.decoded);
    }
}

TEST(FormPairs, PairsBecomePathsWithDecodedValues)
{
    ptree tree;
    readFormPairs("resultid=77&save.shareUrl=https%3A%2F%2Fs.example%2Fr%3Fa%3D1%26b%3D2 %41=x+y&a=b=c&a.b=1&w",
                  tree);
    EXPECT_EQ(tree.get<std::string>("resultid"), "77");
    EXPECT_EQ(tree.get<std::string>("save.shareUrl"), "https://s.example/r?a=1&b=2");
    EXPECT_EQ(tree.get<std::string>("%41"), "x y") << "keys are not decoded";
    EXPECT_EQ(tree.get<std::string>("a"), "b");
    EXPECT_EQ(tree.get<std::string>("a.b"), "1");
    EXPECT_EQ(tree.get<std::string>("w"), "");

    // Nesting up to the limit is kept.
    const std::string deepest = repeated("k.", Avemo::kMaxJsonNesting - 1) + "k";
    readFormPairs(deepest + "=v", tree);
    EXPECT_EQ(tree.get<std::string>(deepest), "v");
}

// Keys the tree cannot hold refuse the whole answer, before the tree sees
// them: a path deep enough to exhaust the stack (about 75 KB, well inside an
// answer's size limit), and empty parts, which the tree asserts against.
TEST(FormPairs, KeysThatCannotBePathsRefuseTheAnswer)
{
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"37000 levels", repeated("a.", 37000) + "b=1&resultid=5"},
        {"one level too many", repeated("k.", Avemo::kMaxJsonNesting) + "k=v&resultid=5"},
        {"empty last part", "resultid=5&a.=1"},
        {"empty first part", ".a=1&resultid=5"},
        {"empty middle part", "resultid=5&a..b=1"},
        {"only a dot", ".=1"},
        {"only dots", "resultid=5&..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ptree tree;
        tree.put("before", "x");
        EXPECT_THROW(readFormPairs(c.body, tree), FormPairsError);
        EXPECT_TRUE(tree.empty()) << "nothing of a refused answer is kept";
    }
}

} // namespace
