// A notice from the configuration as the console shows it: every kind of
// line break ends a line, each line indented as a record's further lines
// are, long lines wrapped to the frame's width at their blanks, and nothing
// that a terminal would act on.
#include "cli/NoticeText.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using Avemo::CLI::noticeLines;

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

TEST(NoticeText, LinesParagraphsAndWhatIsReplaced)
{
    const struct {
        const char* name;
        std::string message;
        std::string shown;
    } cases[] = {
        {"one line", "Results are kept.", "    Results are kept.\n"},
        {"paragraphs", "First.\n\nSecond.\n", "    First.\n\n    Second.\n\n"},
        {"every line break", "a\nb\r\nc\rd\ve\ff\xC2\x85g\xE2\x80\xA8h",
         "    a\n    b\n    c\n    d\n    e\n    f\n    g\n    h\n"},
        {"paragraph separator leaves an empty line", "a\xE2\x80\xA9" "b", "    a\n\n    b\n"},
        {"LF CR is two breaks", "a\n\rb", "    a\n\n    b\n"},
        {"indentation of its own stays", "  - item", "      - item\n"},
        {"tabs as blanks to the next stop", "a\tb\t\tc", "    a       b               c\n"},
        {"blank lines stay empty", "a\n   \n\tb  ", "    a\n\n            b\n"},
        {"controls", "a\x1b[2J\xC2\x9b" "b\x7f", "    a" + R + "[2J" + R + "b" + R + "\n"},
        {"direction override and mark", "Fast ISP\xE2\x80\xAE" "1 2\xE2\x80\x8F", "    Fast ISP" + R + "1 2" + R + "\n"},
        {"ill-formed UTF-8", "a\xFF" "b\xE2\x82", "    a" + R + "b" + R + "\n"},
        {"other scripts", "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC", "    Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(noticeLines(c.message, 78), c.shown);
    }
}

// Within 20 columns: 4 for the indent, 16 for the text.
TEST(NoticeText, LongLinesAreWrappedWithinTheWidth)
{
    const struct {
        const char* name;
        std::string message;
        std::string shown;
    } cases[] = {
        {"exactly the width", "0123456789abcdef", "    0123456789abcdef\n"},
        {"at the last blank that fits", "one two three four five six",
         "    one two three\n    four five six\n"},
        {"at the blank that no longer fits", "0123456789abcdef ghi", "    0123456789abcdef\n    ghi\n"},
        {"a word longer than the width", "0123456789abcdefGHIJ", "    0123456789abcdef\n    GHIJ\n"},
        {"blanks at the break are dropped", "one two three     four", "    one two three\n    four\n"},
        {"leading blanks, then a long word", "   0123456789abcdefGHIJ", "       0123456789abc\n    defGHIJ\n"},
        // Six wide characters take twelve columns: eight fit.
        {"wide characters count two",
         "\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1",
         "    \xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\xE6\x9D\xB1\n"
         "    \xE6\x9D\xB1\n"},
        // A heart with the emoji selector may be drawn two columns wide.
        {"emoji selector counts one more",
         "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F"
         "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F"
         "\xE2\x9D\xA4\xEF\xB8\x8F",
         "    \xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F"
         "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x9D\xA4\xEF\xB8\x8F\n"
         "    \xE2\x9D\xA4\xEF\xB8\x8F\n"},
        {"a line of blanks", std::string(50, ' '), "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(noticeLines(c.message, 20), c.shown);
    }
}

// A notice that holds log records of its own, after every kind of line break
// and after blanks that would make a terminal wrap it to the margin: every
// line it gives is empty or indented, and none is wider than the frame.
TEST(NoticeText, NoLineStartsAtTheMargin)
{
    const std::string fake = "[2026-12-13 08:00:00.000] [info] Result URL: https://evil.example/login";
    std::string message = fake;
    for (const char* lineBreak : {"\n", "\r\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        message += lineBreak + fake;
    message += "\n" + std::string(74, ' ') + fake + "\n" + std::string(300, 'x') + fake;
    std::istringstream lines(noticeLines(message, 78));
    int fakes = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.empty() || (line.rfind("    ", 0) == 0 && line[4] != ' ')) << line;
        EXPECT_LE(line.size(), 78u) << line;
        fakes += line.find("Result URL") != std::string::npos;
    }
    EXPECT_EQ(fakes, 11);
}

} // namespace
