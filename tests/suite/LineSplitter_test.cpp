/*
 * Checks Base64 encoding against known results, and the line splitter, which takes bytes in chunks
 * of any size and queues each finished line without its delimiter. Bytes after the last delimiter
 * wait for the next feed. A cap limits how long such an unfinished line may grow; once it is
 * passed, the splitter refuses every later feed.
 */
#include "suite/Base64.h"
#include "suite/LineSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string encode(const std::string& input)
{
    // The output starts non-empty, so an empty input giving "" shows that base64Encode replaces
    // what the vector held rather than adding to it.
    std::vector<uint8_t> out{'x', 'y'};
    Avemo::base64Encode(out, reinterpret_cast<const uint8_t*>(input.data()), input.size());
    return std::string(out.begin(), out.end());
}

TEST(Base64, EncodesWithPadding)
{
    // One and two input bytes give "==" and "=" padding, while three give none; for example "a"
    // (0x61) makes the six-bit groups 24 and 16, that is "YQ", padded to "YQ==". The last case is
    // built with an explicit length so its NUL byte stays in the input.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(encode(input), expected) << input.size() << " bytes";
}

std::vector<std::string> drain(Avemo::LineSplitter& splitter)
{
    std::vector<std::string> lines;
    // Lines come back in the order they were finished, and popping stops once no whole line is
    // left.
    while (!splitter.empty())
        lines.push_back(splitter.popLine());
    return lines;
}

TEST(LineSplitter, LinesSplitAcrossFeedsComeOutWhole)
{
    Avemo::LineSplitter splitter('\n');
    for (const std::string chunk : {"PI", "NG 1\nPING", " 2\n"})
        EXPECT_TRUE(splitter.feed(chunk.data(), chunk.size()));
    EXPECT_EQ(drain(splitter), (std::vector<std::string>{"PING 1", "PING 2"}));
}

TEST(LineSplitter, ConsecutiveDelimitersGiveEmptyLines)
{
    Avemo::LineSplitter splitter('\n');
    const std::vector<uint8_t> bytes{'a', '\n', '\n', 'b', '\n'};
    EXPECT_TRUE(splitter.feedBytes(bytes));
    EXPECT_EQ(drain(splitter), (std::vector<std::string>{"a", "", "b"}));
}

TEST(LineSplitter, NoDelimiterQueuesNothing)
{
    Avemo::LineSplitter splitter('\n');
    EXPECT_TRUE(splitter.feed("abc", 3));
    EXPECT_TRUE(splitter.empty());
    // "abc" is still waiting for its delimiter, so there is no line yet, and popLine on an empty
    // queue gives "".
    EXPECT_EQ(splitter.popLine(), "");
}

TEST(LineSplitter, LineLongerThanTheCapFailsAndStopsBuffering)
{
    // A peer that never ends its line: the splitter refuses past the cap
    // instead of growing, and keeps refusing.
    Avemo::LineSplitter splitter('\n', 8);
    // "ok" is queued, and the 5 bytes after the delimiter are kept; 5 + 3 more makes 8, which
    // still equals the cap.
    EXPECT_TRUE(splitter.feed("ok\n12345", 8));
    EXPECT_TRUE(splitter.feed("678", 3)); // exactly 8 bytes pending
    EXPECT_FALSE(splitter.overflowed());
    // A ninth pending byte passes the cap, and the feed is refused.
    EXPECT_FALSE(splitter.feed("9", 1));
    EXPECT_TRUE(splitter.overflowed());
    // Even a delimiter does not clear the overflow, so "next" is never queued.
    EXPECT_FALSE(splitter.feed("\nnext\n", 6));
    EXPECT_EQ(drain(splitter), (std::vector<std::string>{"ok"}));

    // A line of exactly the cap, ended in the same chunk, is fine.
    Avemo::LineSplitter exact('\n', 4);
    EXPECT_TRUE(exact.feed("abcd\nefgh\n", 10));
    EXPECT_EQ(drain(exact), (std::vector<std::string>{"abcd", "efgh"}));
}

TEST(LineSplitter, DefaultCapBoundsAnEndlessLine)
{
    Avemo::LineSplitter splitter('\n');
    const std::string chunk(64 * 1024, 'x');
    size_t fed = 0;
    // Only chunks that were accepted are counted, and the loop ends only when feed refuses. As no
    // delimiter ever arrives, no line is queued.
    while (splitter.feed(chunk.data(), chunk.size()))
        fed += chunk.size();
    EXPECT_LE(fed, Avemo::LineSplitter::kDefaultMaxLineLength);
    EXPECT_TRUE(splitter.empty());
}

} // namespace
