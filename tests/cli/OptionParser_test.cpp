// The table-driven parser on its own table: matching, values, errors, and the
// option list layout.
#include "cli/OptionParser.h"
#include "suite/PrintableText.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Avemo::Kestrun::OptionFlag;
using Avemo::Kestrun::OptionInteger;
using Avemo::Kestrun::OptionOptional;
using Avemo::Kestrun::OptionParser;
using Avemo::Kestrun::OptionRecord;
using Avemo::Kestrun::OptionText;
using Avemo::Kestrun::OptionYesNo;

// A parse over a small table. Options with a target are stored by the parser
// itself; every option is logged as "name=value" (or "name" without a value).
struct Parse {
    // Return of parse(): 0 when the whole command line was taken, -1 once any error was printed,
    // even if some options were handled before it.
    int result = 0;
    // One entry per onOption call, in command-line order; the row without a long name logs as "v",
    // so a cluster such as "-vv" yields two entries.
    std::vector<std::string> events;
    // Everything printError wrote for this parse, gathered through onError into a local stream.
    std::string errors;
    // As collected() reports it after parsing: the program name first, then the plain arguments in
    // order, without the "--" that ends the options.
    std::vector<std::string> collected;
    // Target of the integer server-id row, stored by the parser; stays 0 when the value is
    // refused.
    int number = 0;
    // Target of listen, which takes an optional integer: each bare -l counts it up by one, and a
    // given number replaces it.
    int count = 0;
    // -1 means progress was never named; otherwise 0 or 1, with a bare -p and the with- and
    // enable- forms giving 1.
    int yes = -1;
    // Set by the parser to point at the format value inside an argument string, which lives only
    // while the constructor runs.
    const char* text = nullptr;

    // Runs a whole parse in the constructor, so each case is one expression; the program name
    // becomes argv[0] and heads every error line.
    explicit Parse(std::vector<std::string> args, const std::string& program = "prog")
    {
        // Row fields in order: short letter (0 for none), kind, long name, target (empty braces
        // for none), help text and id; a null long name, as for -v, leaves only the letter.
        const std::vector<OptionRecord> table{
            {'s', OptionInteger, "server-id", &number, "Server", 1},
            {0, OptionFlag, "servers", {}, "Servers", 2},
            {'f', OptionText, "format", &text, "Format", 3},
            {'p', OptionYesNo, "progress", &yes, "Progress", 4},
            {'v', OptionFlag, nullptr, {}, "Verbose", 5},
            {'l', OptionInteger | OptionOptional, "listen", &count, "Listen", 6},
            {0, OptionFlag, "selection-details", {}, "Details", 7},
            {0, OptionFlag, "maxTransferUpdates", {}, nullptr, 8},
            {0, OptionFlag, "notarget", {}, nullptr, 9},
        };
        // The parser reads argv[0] as the program name, so the options proper start at argv[1].
        args.insert(args.begin(), program);
        // Pointers into args, which stay valid because args outlives the parse within this
        // constructor.
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        // Returning 1 hands storage to the parser, which works for rows with a target; for id 9,
        // which has none, that same 1 gives the "Internal error" case, while 0 accepts the option
        // with nothing stored.
        auto onOption = [this](OptionParser&, const OptionRecord& record, const char* value) {
            // The value the parser passes is null for flags, so "--servers=x" still logs just
            // "servers"; the enable- and with- forms arrive with values such as "true" and "yes".
            events.push_back(std::string(record.longName ? record.longName : "v") + (value ? "=" + std::string(value) : ""));
            return record.id == 9 || !std::holds_alternative<std::monostate>(record.target) ? 1 : 0;
        };
        std::ostringstream err;
        // Ignores the stream the parser offers and writes into err so the text can be compared;
        // printError's return goes back unchanged.
        auto onError = [&err](OptionParser& context, const OptionRecord* record, int code, std::ostream&) {
            return OptionParser::printError(context, record, code, err);
        };
        boost::shared_ptr<OptionParser> parser;
        // create() returns 0 on success and fills parser, which parse() then uses.
        EXPECT_EQ(OptionParser::create(static_cast<int>(argv.size()), argv.data(), table, onOption, onError, parser), 0);
        result = parser->parse();
        errors = err.str();
        collected = parser->collected();
        // Copies the format value now, since text points into args and args is destroyed when the
        // constructor returns.
        if (text)
            textValue = text;
    }
    std::string textValue;
};

// The arguments after the program name, the expected event log, and the expected error text (empty
// for a clean parse).
struct Case {
    std::vector<std::string> args;
    std::vector<std::string> events;
    std::string errors;
};

TEST(OptionParser, MatchesValuesAndErrorsAsWritten)
{
    // "-l x" logs a bare listen because an optional integer takes the next argument only when it
    // starts with a digit; "--server" prefixes both server-id and servers and is ambiguous, while
    // "--servers" is exact; "--sel-det" and "--tu" show matches that are not plain prefixes; "-p
    // maybe" logs its event before the value is refused.
    const Case cases[] = {
        {{"-fjson"}, {"format=json"}, ""},
        {{"-f", "json"}, {"format=json"}, ""},
        {{"-s12"}, {"server-id=12"}, ""},
        {{"-s", "12"}, {"server-id=12"}, ""},
        {{"-s-5"}, {"server-id=-5"}, ""},
        // A value that was given is named, and said to be invalid, not missing.
        {{"-s", "abc"}, {}, "prog: Invalid argument for option: -s (\"abc\" is not a number)\n"},
        {{"-sabc"}, {}, "prog: Invalid argument for option: -s (\"abc\" is not a number)\n"},
        {{"--server-id", "abc"}, {}, "prog: Invalid argument for option: --server-id (\"abc\" is not a number)\n"},
        {{"-s", ""}, {}, "prog: Invalid argument for option: -s (\"\" is not a number)\n"},
        {{"-p", "maybe"}, {"progress=maybe"}, "prog: Invalid argument for option: -p (\"maybe\" is not yes or no)\n"},
        {{"-l", "x"}, {"listen"}, ""},
        // A negative number is not taken as a separate value (an option may
        // follow: "-s -v"), but named as the value it was meant to be.
        {{"-s", "-5"}, {}, "prog: Invalid argument for option: -s (\"-5\" looks like an option; write -s-5 or --server-id=-5)\n"},
        {{"--server-id", "-5"}, {},
         "prog: Invalid argument for option: --server-id (\"-5\" looks like an option; write -s-5 or --server-id=-5)\n"},
        {{"--server-i", "-0"}, {},
         "prog: Invalid argument for option: --server-i (\"-0\" looks like an option; write -s-0 or --server-id=-0)\n"},
        {{"-s", "-v"}, {}, "prog: Missing argument for option: -s\n"},
        {{"-s", "--", "5"}, {}, "prog: Missing argument for option: -s\n"},
        {{"-s", "-"}, {"server-id=-"}, "prog: Invalid argument for option: -s (\"-\" is not a number)\n"},
        {{"-l", "-5"}, {"listen"}, "prog: Unrecognized option: -5\n"},
        {{"--server-id"}, {}, "prog: Missing argument for option: --server-id\n"},
        {{"--server"}, {}, "prog: Ambiguous option: --server\n"},
        {{"--servers"}, {"servers"}, ""},
        {{"--sel-det"}, {"selection-details"}, ""},
        {{"--SERVER-ID=3"}, {"server-id=3"}, ""},
        {{"--tu"}, {"maxTransferUpdates"}, ""},
        {{"--progress", "no"}, {"progress=no"}, ""},
        {{"--progress=off"}, {"progress=off"}, ""},
        {{"--progress"}, {"progress"}, ""},
        {{"--enable-progress"}, {"progress=true"}, ""},
        {{"--disable-progress"}, {"progress=false"}, ""},
        {{"--with-progress"}, {"progress=yes"}, ""},
        {{"--without-progress"}, {"progress=no"}, ""},
        {{"--without-progress=no"}, {}, "prog: Invalid argument for option: --without-progress=no\n"},
        {{"--progress=maybe"}, {"progress=maybe"},
         "prog: Invalid argument for option: --progress=maybe (\"maybe\" is not yes or no)\n"},
        {{"--enable-format"}, {}, "prog: Invalid argument for option: --enable-format\n"},
        {{"--help=x"}, {}, "prog: Unrecognized option: --help=x\n"},
        {{"--servers=x"}, {"servers"}, ""},
        {{"-xyz"}, {}, "prog: Unrecognized option: -x\n"},
        {{"-vv", "-vfcsv"}, {"v", "v", "v", "format=csv"}, ""},
        {{"--servers", "-v", "--bogus", "-v"}, {"servers", "v"}, "prog: Unrecognized option: --bogus\n"},
        {{"--notarget"}, {"notarget"}, "prog: Internal error parsing option: --notarget\n"},
        {{"a", "-", "--", "-v", "--bogus"}, {}, ""},
        {{"-s2147483647"}, {"server-id=2147483647"}, ""},
        {{"-s", "99999999999"}, {"server-id=99999999999"},
         "prog: Invalid argument for option: -s (\"99999999999\" is out of range)\n"},
        {{"--server-id=-2147483649"}, {"server-id=-2147483649"},
         "prog: Invalid argument for option: --server-id=-2147483649 (\"-2147483649\" is out of range)\n"},
        {{"--server-id=99999999999999999999999999"}, {"server-id=99999999999999999999999999"},
         "prog: Invalid argument for option: --server-id=99999999999999999999999999 "
         "(\"99999999999999999999999999\" is out of range)\n"},
    };
    for (const Case& c : cases) {
        // The arguments joined by blanks, so a failing case names its command line.
        std::string name;
        for (const std::string& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        // A fresh Parse for each case, so targets, events and error text start clean.
        const Parse parse(c.args);
        EXPECT_EQ(parse.events, c.events);
        EXPECT_EQ(parse.errors, c.errors);
        // Any expected error text implies -1, even where an event was logged first.
        EXPECT_EQ(parse.result, c.errors.empty() ? 0 : -1);
    }
}

TEST(OptionParser, StoresByKind)
{
    // A blank and a plus sign before the digits are taken and the trailing "x" is not refused, so
    // 42 is stored.
    EXPECT_EQ(Parse({"--server-id= +42x"}).number, 42);
    EXPECT_EQ(Parse({"--server-id=abc"}).errors, "prog: Invalid argument for option: --server-id=abc (\"abc\" is not a number)\n");
    EXPECT_EQ(Parse({"--server-id=-"}).errors, "prog: Invalid argument for option: --server-id=- (\"-\" is not a number)\n");
    // Yes/no words are read without regard to case: "OFF" gives 0.
    EXPECT_EQ(Parse({"--progress=OFF"}).yes, 0);
    EXPECT_EQ(Parse({"--without-progress"}).yes, 0);
    EXPECT_EQ(Parse({"--with-progress"}).yes, 1);
    EXPECT_EQ(Parse({"-p"}).yes, 1);
    // Each later -l starts with '-', so it is not the previous one's value; three bare ones count
    // 0 to 3.
    EXPECT_EQ(Parse({"-l", "-l", "-l"}).count, 3);
    EXPECT_EQ(Parse({"-l", "9000"}).count, 9000);
    // A lone "-" is accepted as a text value, but "--x" is read as an option, leaving -f and
    // --format without one.
    EXPECT_EQ(Parse({"-f", "-"}).textValue, "-");
    EXPECT_EQ(Parse({"-f", "--x"}).errors, "prog: Missing argument for option: -f\n");
    EXPECT_EQ(Parse({"--format", "--x"}).errors, "prog: Missing argument for option: --format\n");
    // A plain argument after a long integer option is its value only when it starts with a digit.
    EXPECT_EQ(Parse({"--listen", "x"}).collected, (std::vector<std::string>{"prog", "x"}));
    // "--" is dropped and ends option parsing: -v and --bogus after it stay plain arguments, as
    // does the lone "-".
    EXPECT_EQ(Parse({"a", "-", "--", "-v", "--bogus"}).collected,
              (std::vector<std::string>{"prog", "a", "-", "-v", "--bogus"}));
}

TEST(OptionParser, ExactNameWinsOnlyOverOneEarlierAbbreviation)
{
    // Parses one argument against the given table and returns the id of the row taken, or the
    // error text when none was.
    auto run = [](const std::vector<OptionRecord>& table, const char* arg) {
        const char* argv[] = {"prog", arg};
        // Ids in these tables start at 1, so 0 means no row reached the callback.
        int taken = 0;
        boost::shared_ptr<OptionParser> parser;
        std::ostringstream err;
        // The callback records the row's id and returns 0, so nothing is stored; errors go to err
        // as in Parse.
        OptionParser::create(
            2, argv, table, [&taken](OptionParser&, const OptionRecord& r, const char*) { return taken = r.id, 0; },
            [&err](OptionParser& c, const OptionRecord* r, int code, std::ostream&) {
                return OptionParser::printError(c, r, code, err);
            },
            parser);
        parser->parse();
        return taken != 0 ? std::to_string(taken) : err.str();
    };
    const std::vector<OptionRecord> oneBefore{{0, OptionFlag, "port-range", {}, nullptr, 1},
                                              {0, OptionFlag, "port", {}, nullptr, 2}};
    // "--port" is a prefix of port-range and the exact name of port; with one earlier prefix match
    // the exact row wins, giving id 2.
    EXPECT_EQ(run(oneBefore, "--port"), "2");
    const std::vector<OptionRecord> twoBefore{{0, OptionFlag, "port-range", {}, nullptr, 1},
                                              {0, OptionFlag, "port-list", {}, nullptr, 2},
                                              {0, OptionFlag, "port", {}, nullptr, 3}};
    // With two earlier prefix matches the exact name no longer settles it, and "--port" is refused
    // as ambiguous.
    EXPECT_EQ(run(twoBefore, "--port"), "prog: Ambiguous option: --port\n");
}

TEST(OptionParser, OptionListPadsToThirtySixColumnsAndIndentsContinuations)
{
    // The row without help text is left out of the expected list; the kind decides each name's
    // suffix: "=#" for integers, "[=ARG]" for optional text, "=yes|no" for yes/no.
    const std::vector<OptionRecord> table{
        {'h', OptionFlag, "help", {}, "Print usage information", 1},
        {0, OptionInteger, "progress-update-interval", {}, "Interval", 2},
        {0, OptionInteger, "a-very-long-option-name-indeed", {}, "First\nsecond", 3},
        {'a', OptionFlag, nullptr, {}, "Shortcut", 4},
        {'u', OptionText | OptionOptional, "unit", {}, "Unit\nmore", 5},
        {'p', OptionYesNo, "progress", {}, "Progress", 6},
        {0, OptionFlag, "hidden", {}, nullptr, 7},
    };
    const char* argv[] = {"prog"};
    boost::shared_ptr<OptionParser> parser;
    // Null callbacks are accepted here, as only the option list is printed.
    ASSERT_EQ(OptionParser::create(1, argv, table, nullptr, nullptr, parser), 0);
    std::ostringstream out;
    parser->printHelp(out);
    // Names are padded to 36 columns: "  -h, --help" is 12 characters plus 24 blanks, the
    // progress-update-interval name is 34 plus two; a 40-column name is followed by its help with
    // no blank and its second help line is indented 40, while "more" under --unit is indented 36.
    const std::string blanks36(36, ' ');
    EXPECT_EQ(out.str(), "  -h, --help" + std::string(24, ' ') + "Print usage information\n" +
                             "      --progress-update-interval=#  Interval\n" +
                             "      --a-very-long-option-name-indeed=#First\n" + std::string(40, ' ') + "second\n" +
                             "  -a" + std::string(32, ' ') + "Shortcut\n" + "  -u, --unit[=ARG]" +
                             std::string(18, ' ') + "Unit\n" + blanks36 + "more\n" + "  -p, --progress=yes|no" +
                             std::string(13, ' ') + "Progress\n");
}

// Whatever of the command line an error repeats (the option, its value, the
// program's name) reaches a terminal: a control sequence in it must not act,
// a line break in it must not start a line of its own, and a value of any
// length is shown cut to a few lines.
TEST(OptionParser, ErrorsEchoTheCommandLineOnlyAsPrintableText)
{
    const std::string R = "\xEF\xBF\xBD"; // U+FFFD
    const std::string M = "\xE2\x86\xB5"; // U+21B5, a line break
    // Forged starts with a line break, so echoed as it stands it would put a fake log record on a
    // line of its own.
    const std::string Forged = "\n[2024-01-01 00:00:00.000] [error] forged";
    // Each entry goes through every error path below and is also used inside the program name.
    const std::string hostile[] = {
        "\x1b]0;owned\x07",          // window title
        "\x1b[2J\x1b[H",             // erase the screen
        "\xC2\x9B" "31m",             // C1 CSI, UTF-8
        "\x9B" "2J",                  // C1 CSI, a raw byte
        "x\rover",                    // back over the line
        Forged,                       // a record of its own
        "a\xE2\x80\xA8" "b",          // line separator
        "abc\xE2\x80\xAE" "fed",      // direction override
        std::string(100000, 'x'),     // very long
    };
    for (const std::string& h : hostile) {
        const std::vector<std::vector<std::string>> shapes = {
            {"--" + h},                 // unrecognized
            {"-s", "x" + h},            // not a number
            {"-sx" + h},
            {"--server-id=x" + h},
            {"--progress=" + h},        // not yes or no
            {"-p", h},
            {"--server=" + h},          // ambiguous
            {"--enable-format=" + h},   // a value where none is allowed
            {"--without-progress=" + h},
            {"-" + h},                  // a cluster of unknown letters
        };
        for (const std::vector<std::string>& args : shapes) {
            SCOPED_TRACE(Avemo::printableExcerpt(args.back(), 40));
            // The program name is hostile too, since every error line repeats it.
            const Parse parse(args, "prog" + h);
            ASSERT_EQ(parse.result, -1);
            const std::string& message = parse.errors;
            ASSERT_FALSE(message.empty());
            // The only line break is the last character, so the message is exactly one line.
            EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line";
            EXPECT_TRUE(Avemo::isPrintableText(message.substr(0, message.size() - 1))) << message;
            // The bound allows three echoes of MaxEchoCharacters+1 characters each at up to four
            // bytes per character.
            EXPECT_LT(message.size(), 4 * 3 * (OptionParser::MaxEchoCharacters + 1)) << "three echoes at most, each cut";
        }
    }
    // The line break is shown as M inline, so the forged record stays inside the one error line.
    EXPECT_EQ(Parse({"--x" + Forged}).errors, "prog: Unrecognized option: --x" + M + "[2024-01-01 00:00:00.000] [error] forged\n");
    // ESC and BEL each become R while the printable "]0;owned" between them is kept.
    EXPECT_EQ(Parse({"-p", "\x1b]0;owned\x07"}).errors,
              "prog: Invalid argument for option: -p (\"" + R + "]0;owned" + R + "\" is not yes or no)\n");
    // A hostile program name is shown only with an error; a clean parse prints nothing.
    EXPECT_EQ(Parse({"-v"}, "p\x1b[2J").errors, "");
    EXPECT_EQ(Parse({"--bogus"}, "p\x1b[2J").errors, "p" + R + "[2J: Unrecognized option: --bogus\n");
    // "--" plus MaxEchoCharacters-2 letters is exactly MaxEchoCharacters characters and is echoed
    // whole; two letters more and the echo is cut to that many with a marker added.
    const std::string longest(OptionParser::MaxEchoCharacters, 'y');
    EXPECT_EQ(Parse({"--" + longest.substr(2)}).errors, "prog: Unrecognized option: --" + longest.substr(2) + "\n");
    EXPECT_EQ(Parse({"--" + longest}).errors,
              "prog: Unrecognized option: --" + longest.substr(2) + "\xE2\x80\xA6\n");
}

} // namespace
