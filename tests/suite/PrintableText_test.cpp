// What may be shown of a text from outside: terminal control sequences
// (CSI, OSC, 8-bit C1), control characters and broken UTF-8 are caught and
// replaced, one U+FFFD each; everything printable, in any script, stays.
#include "suite/PrintableText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Avemo::isPlainWebLink;
using Avemo::isPrintableText;
using Avemo::LineBreaks;
using Avemo::printableText;

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

TEST(PrintableText, ReplacesWhatATerminalWouldAct)
{
    struct Case {
        const char* name;
        std::string text;
        std::string shown;     // one line
        std::string shownKept; // with line breaks kept
    } cases[] = {
        {"plain", "Sponsor one - Oslo", "Sponsor one - Oslo", "Sponsor one - Oslo"},
        {"other scripts", "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x93\xB6", "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x93\xB6",
         "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x93\xB6"},
        {"empty", "", "", ""},
        {"CSI clear screen", "a\x1b[2Jb", "a" + R + "[2Jb", "a" + R + "[2Jb"},
        {"SGR colour", "\x1b[31mred\x1b[0m", R + "[31mred" + R + "[0m", R + "[31mred" + R + "[0m"},
        {"OSC title with BEL", "\x1b]0;owned\x07x", R + "]0;owned" + R + "x", R + "]0;owned" + R + "x"},
        {"OSC title with ST", "\x1b]2;t\x1b\\", R + "]2;t" + R + "\\", R + "]2;t" + R + "\\"},
        {"8-bit CSI as UTF-8", "a\xC2\x9B" "2Jb", "a" + R + "2Jb", "a" + R + "2Jb"},
        {"8-bit CSI as a raw byte", "a\x9B" "2J", "a" + R + "2J", "a" + R + "2J"},
        {"NUL, BS, CR, DEL", std::string("a\0b\bc\rd\x7f", 8), "a" + R + "b" + R + "c" + R + "d" + R,
         "a" + R + "b" + R + "c" + R + "d" + R},
        {"line feed and tab", "a\nb\tc", "a" + R + "b" + R + "c", "a\nb\tc"},
        {"CR LF", "a\r\nb", "a" + R + R + "b", "a\r\nb"},
        {"CR alone, and at the end", "a\rb\r", "a" + R + "b" + R, "a" + R + "b" + R},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a" + R + "b" + R, "a" + R + "b" + R},
        {"NEL, VT, FF", "a\xC2\x85" "b\vc\fd", "a" + R + "b" + R + "c" + R + "d", "a" + R + "b" + R + "c" + R + "d"},
        {"direction override", "abc\xE2\x80\xAE" "fed", "abc" + R + "fed", "abc" + R + "fed"},
        {"isolate", "\xE2\x81\xA6x\xE2\x81\xA9", R + "x" + R, R + "x" + R},
        // Unseen, yet a right-to-left mark before a row of figures shows them
        // in reverse order on a terminal that orders text by direction.
        {"direction marks", "a\xE2\x80\x8F" "1\xE2\x80\x8E" "2\xD8\x9C", "a" + R + "1" + R + "2" + R,
         "a" + R + "1" + R + "2" + R},
        {"shaping and annotation controls", "\xE2\x81\xAA" "a\xE2\x81\xAF\xEF\xBF\xB9" "b\xEF\xBF\xBB",
         R + "a" + R + R + "b" + R, R + "a" + R + R + "b" + R},
        // What joins or varies the characters beside it stays: names in many
        // scripts and emoji need it.
        {"joiners and variation selectors", "\xD9\x85\xE2\x80\x8C\xD9\x86 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE2\x9D\xA4\xEF\xB8\x8F",
         "\xD9\x85\xE2\x80\x8C\xD9\x86 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE2\x9D\xA4\xEF\xB8\x8F",
         "\xD9\x85\xE2\x80\x8C\xD9\x86 \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE2\x9D\xA4\xEF\xB8\x8F"},
        {"overlong slash", "\xC0\xAF", R + R, R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R, R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},
        {"cut at the end", "ok\xE2\x82", "ok" + R, "ok" + R},
        {"cut before ASCII", "\xE2\x82x", R + "x", R + "x"},
        {"lone continuation", "\x80x", R + "x", R + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printableText(c.text), c.shown);
        EXPECT_EQ(printableText(c.text, LineBreaks::Kept), c.shownKept);
        EXPECT_EQ(isPrintableText(c.text), c.shown == c.text);
        EXPECT_EQ(isPrintableText(c.text, LineBreaks::Kept), c.shownKept == c.text);
        // What is shown is printable, and stays as it is.
        EXPECT_TRUE(isPrintableText(c.shown));
        EXPECT_EQ(printableText(c.shown), c.shown);
        EXPECT_TRUE(isPrintableText(c.shownKept, LineBreaks::Kept));
    }
}

// Text quoted inside a line of the program's own: every kind of line break
// becomes one visible mark, so the text never starts a line; tabs stay;
// every other control is replaced as on one line.
TEST(PrintableText, MarkedLineBreaksNeverStartALine)
{
    const std::string M = "\xE2\x86\xB5"; // U+21B5
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "Sponsor one\tOslo", "Sponsor one\tOslo"},
        {"LF", "a\nb", "a" + M + "b"},
        {"CR LF is one break", "a\r\nb", "a" + M + "b"},
        {"CR alone", "a\rb", "a" + M + "b"},
        {"LF CR", "a\n\rb", "a" + M + M + "b"},
        {"VT, FF", "a\vb\fc", "a" + M + "b" + M + "c"},
        {"NEL", "a\xC2\x85" "b", "a" + M + "b"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a" + M + "b" + M},
        {"at the ends", "\r\n\nx\r", M + M + "x" + M},
        {"other controls", "a\x1b[2J\xC2\x9b" "b\x7f", "a" + R + "[2J" + R + "b" + R},
        {"the mark itself", "a" + M + "b", "a" + M + "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printableText(c.text, LineBreaks::Marked), c.shown);
        EXPECT_EQ(isPrintableText(c.text, LineBreaks::Marked), c.shown == c.text);
        EXPECT_TRUE(isPrintableText(c.shown, LineBreaks::Marked));
    }
}

// A text echoed inside a message is cut after so many characters (not
// bytes: a character is never split), an ellipsis standing for the rest;
// what stands for a control or a line break counts as one character.
TEST(PrintableText, ExcerptKeepsWholeCharactersUpToItsLength)
{
    const std::string M = "\xE2\x86\xB5";   // U+21B5
    const std::string E = "\xE2\x80\xA6";   // U+2026
    const std::string Oe = "\xC3\xB6";       // U+00F6
    const std::string Cat = "\xF0\x9F\x90\x88"; // U+1F408
    const struct {
        std::string text;
        size_t length;
        std::string shown;
    } cases[] = {
        {"", 3, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc" + E},
        {Oe + Oe + Oe + Oe, 2, Oe + Oe + E},
        {Cat + "x", 1, Cat + E},
        {"a\nb\x1b[2J", 4, "a" + M + "b" + R + E},
        {std::string(100000, 'x'), 256, std::string(256, 'x') + E},
        {"abc", 0, E},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(Avemo::printableExcerpt(c.text, c.length, LineBreaks::Marked), c.shown);
    }
    // Where line breaks are kept, a cut between CR and LF takes the CR too:
    // alone, it would send the cursor back over the line.
    EXPECT_EQ(Avemo::printableExcerpt("ab\r\ncd", 3, LineBreaks::Kept), "ab" + E);
    EXPECT_EQ(Avemo::printableExcerpt("ab\r\ncd", 4, LineBreaks::Kept), "ab\r\n" + E);
}

// A share URL is shown as the link to a saved result: it must lead where it
// reads. Python's urllib.parse.urlsplit takes the host of
// "https://r.example@evil.example/x" to be evil.example, and readers
// disagree on a backslash or a percent escape before the path; an '@' in
// the path or the query is part of a plain link.
TEST(PrintableText, PlainWebLinksLeadWhereTheyRead)
{
    const struct {
        const char* url;
        bool plain;
    } cases[] = {
        {"https://www.kestrun.example/kestrun/results/77?a=1&b=2#top", true},
        {"http://r.example", true},
        {"HTTPS://R.example/x", true},
        {"https://r.example:8443/x", true},
        {"https://[2001:db8::1]/x", true},
        {"https://[2001:db8::1]:8443", true},
        {"https://r.example/u@x/y", true},
        {"https://r.example/x?owner=a@b.example", true},
        {"https://r.example?@evil.example", true},
        {"https://r.example#@evil.example", true},
        {"https://r.example/a\\b", true},
        {"https://r.example/x%40y", true},
        {"https://r.example@evil.example/x", false},
        {"https://a@evil.example", false},
        {"https://r.example:pw@evil.example/x", false},
        {"HTTPS://r.example@evil.example", false},
        {"http://@evil.example", false},
        {"https://[2001:db8::1]@evil.example/", false},
        {"https://r.example\\@evil.example", false},
        {"https://r.example\\evil.example/x", false},
        {"https://r.example%40evil.example/x", false},
        {"https://r.example%2eevil.example", false},
        {"https://\\\\evil.example", false},
        {"https:///x", false},
        {"https://", false},
        {"ftp://r.example/x", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(isPlainWebLink(c.url), c.plain);
    }
}

} // namespace
