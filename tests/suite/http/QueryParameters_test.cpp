/*
 * Tests percentEncode, the rendering of QueryParameters onto a base string, a response's parsed
 * body, and the factory's session creation. The rendering table shows that parameters come out
 * sorted by key, that a repeated key keeps its last value, and which separator each kind of base
 * receives. The parsed-body test shows that a non-JSON content type is read as form pairs, while
 * JSON is read as a tree and broken JSON throws. The last test shows that createSession works only
 * on a factory owned by a boost::shared_ptr.
 */
#include "suite/http/HttpClient.h"
#include "suite/http/QueryParameters.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace {

using Avemo::Http::percentEncode;
using Avemo::Http::QueryParameters;

TEST(PercentEncode, EveryByte)
{
    // Besides letters and digits, only these nine punctuation marks stay as they are; every other
    // byte becomes '%' followed by two uppercase hex digits.
    const std::string unreserved = "-_.!~*'()";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                          unreserved.find(c) != std::string::npos;
        // Holds '%', two hex digits and the terminator; for example, byte 32 gives "%20".
        char expected[4];
        std::snprintf(expected, sizeof expected, "%%%02X", b);
        EXPECT_EQ(percentEncode(std::string(1, c)), keep ? std::string(1, c) : std::string(expected)) << b;
    }
    EXPECT_EQ(percentEncode(" &=/"), "%20%26%3D%2F");
    // Multi-byte UTF-8 is encoded one byte at a time.
    EXPECT_EQ(percentEncode("\xC3\xA9"), "%C3%A9");
}

TEST(QueryParametersTest, RendersOntoBase)
{
    struct Case {
        std::string base;
        std::vector<std::pair<std::string, std::string>> params;
        std::string expected;
    } cases[] = {
        {"https://h.example/api", {{"b", "2"}, {"a", "1"}}, "https://h.example/api?a=1&b=2"},
        {"https://h.example/api?x=1", {{"z", "2"}}, "https://h.example/api?x=1&z=2"},
        {"https://h.example/api", {}, "https://h.example/api"},
        {"settings.json", {{"a", "1"}}, "settings.json&a=1"},
        {"", {{"b", "2"}, {"a", "1"}}, "&a=1&b=2"},
        {"", {{"zeta", "1"}, {"alpha", "2"}, {"mid", ""}}, "&alpha=2&mid=&zeta=1"},
        // An '&' inside the base is not the separator: only the one after it turns into '?'.
        {"https://h.example/a&b", {{"k", "v w"}}, "https://h.example/a&b?k=v%20w"},
        {"http://h.example/", {{"k", "1"}, {"k", "2"}}, "http://h.example/?k=2"},
    };
    // Assigning through operator[] overwrites a repeated key, so the last case keeps only k=2.
    for (const auto& c : cases) {
        QueryParameters q(c.base);
        for (const auto& [k, v] : c.params)
            q[k] = v;
        EXPECT_EQ(q.toString(), c.expected) << c.base;
    }
}

// A minimal IResponse that returns a fixed content type and body, so parsedBody can be tested
// without a real request.
struct FixedResponse : Avemo::Http::IResponse {
    std::string type, text;
    bool isOk() override { return true; }
    long statusCode() override { return 200; }
    const std::string& body() override { return text; }
    std::string contentType() override { return type; }
    Avemo::Error error() override { return {}; }
};

TEST(ParsedBody, PairsAndJson)
{
    FixedResponse r;
    r.type = "text/plain";
    r.text = "a=1&b=2&x.y=3&a=4&c=d=e";
    // A text/plain body is read as form pairs. The later a=4 overwrites a=1, x.y becomes a nested
    // path, and c=d=e keeps only "d" as its value.
    auto& t = r.parsedBody();
    EXPECT_EQ(t.get<std::string>("a"), "4");
    EXPECT_EQ(t.get<std::string>("b"), "2");
    EXPECT_EQ(t.get<std::string>("x.y"), "3");
    EXPECT_EQ(t.get<std::string>("c"), "d");

    // The tree follows the current body, and an empty body yields an empty tree.
    r.text = "";
    EXPECT_TRUE(r.parsedBody().empty());

    r.type = "application/json";
    r.text = R"({"result":{"id":"7"}})";
    EXPECT_EQ(r.parsedBody().get<std::string>("result.id"), "7");
    // Malformed JSON makes parsedBody throw rather than return a partial tree.
    r.text = "{broken";
    EXPECT_ANY_THROW(r.parsedBody());
}

// A factory whose requests are all null; only createSession's ownership requirement matters here.
struct NullFactory : Avemo::Http::IFactory {
    boost::shared_ptr<Avemo::Http::IRequest> createRequest(const boost::shared_ptr<Avemo::Http::IEventHandler>&,
                                                           int64_t) override
    {
        return {};
    }
};

TEST(HttpFactory, SessionNeedsSharedOwnership)
{
    NullFactory onStack;
    // A factory on the stack has no owning shared_ptr, so createSession fails with
    // boost::bad_weak_ptr. The same call succeeds once the factory is created with make_shared.
    EXPECT_THROW(onStack.createSession({}, 1000), boost::bad_weak_ptr);
    auto owned = boost::make_shared<NullFactory>();
    EXPECT_TRUE(owned->createSession({}, 1000));
}

} // namespace
