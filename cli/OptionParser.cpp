/*
 * Turns an argument vector into calls of an option callback. parse() walks the arguments from left
 * to right and collects each one that is no option. It hands each argument that begins with a dash
 * to longOption() or shortOption(), which find the record, work out the option's value from the
 * record's kind and pass both to handle(). handle() asks the callback, and on a positive answer
 * has store() write the value into the record's target. A failing step leaves m_failedRecord and
 * any rejection behind for fail(), whose error callback decides what parse() returns. The parse
 * position (m_nextIndex, m_clusterPosition) is shared by these steps, so they run only through
 * parse().
 */
#include "cli/OptionParser.h"

#include "suite/PrintableText.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <new>
#include <strings.h>

namespace Avemo::Kestrun {

namespace {

// Appended by the constructor. A short letter of -1 is what isEnd() tests, so any record with that
// letter ends every walk of the table, wherever it stands.
const OptionRecord EndRecord{-1, OptionFlag, nullptr, std::monostate{}, nullptr, -1};

// Only the low byte names the kind, since OptionOptional and OptionCopyText lie above it: a mode
// of OptionText | OptionOptional (0x102) is still of kind 2.
unsigned int kindOf(const OptionRecord& record) { return record.mode & 0xff; }
bool isOptional(const OptionRecord& record) { return (record.mode & OptionOptional) != 0; }
bool isEnd(const OptionRecord& record) { return record.shortLetter == -1; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// "-" and a digit: a negative number, not a cluster of options.
bool isNegativeNumber(const char* text) { return text[0] == '-' && isDigit(text[1]); }
// Blank, and tab through carriage return (tab, line feed, vertical tab, form feed, carriage
// return), without regard to the locale.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Only ASCII letters compare without case, so "Help" matches "help".
bool sameLetter(char a, char b) { return lowerAscii(a) == lowerAscii(b); }

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Each dash-separated word of the name may be a prefix of the matching word
// of the long name: "sel-det" matches "selection-details".
bool matchesWordPrefixes(const char* name, size_t length, const char* longName)
{
    // A dash in the name moves j to the long name's next dash, or to its end, and the dash must
    // then match there. Any other character must equal the long name's next one. Trace of
    // "sel-det" against "selection-details": "sel" matches, the dash skips "ection" up to the
    // dash, and "det" matches the start of "details". An empty name matches every long name.
    size_t j = 0;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] == '-')
            while (longName[j] != '\0' && longName[j] != '-')
                ++j;
        if (longName[j] == '\0' || !sameLetter(name[i], longName[j]))
            return false;
        ++j;
    }
    return true;
}

// The name spells the long name's capitals (and other characters that are
// neither lower-case letters nor dashes).
bool matchesCapitals(const char* name, size_t length, const char* longName)
{
    // Each character of the name is compared with the long name's next character that is neither a
    // lower-case letter nor a dash; when none is left, the name fails. A long name such as
    // "ca-certificate" has no such character, so no non-empty name matches it this way.
    size_t j = 0;
    for (size_t i = 0; i < length; ++i) {
        while (longName[j] != '\0' && ((longName[j] >= 'a' && longName[j] <= 'z') || longName[j] == '-'))
            ++j;
        if (longName[j] == '\0' || !sameLetter(name[i], longName[j]))
            return false;
        ++j;
    }
    return true;
}

// Leading white space, one optional sign, decimal digits up to the first
// other character. A value without a digit is no number, and one outside int
// is refused rather than wrapped, so that neither turns silently into some
// other number. Returns what is wrong with the value, or null.
const char* parseLeadingInt(const char* text, int& result)
{
    // Text after the digits is ignored, so "  -12abc" gives -12.
    while (isSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    if (!isDigit(*text))
        return "is not a number";
    long long value = 0;
    for (; isDigit(*text); ++text) {
        value = value * 10 + (*text - '0');
        // INT_MAX + 1 is let through only so that "-2147483648" can reach INT_MIN. Anything larger
        // stops the loop before the sum can grow further. "2147483648" without a sign passes here
        // and is refused once the sign has been applied.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return "is out of range";
    }
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return "is out of range";
    result = static_cast<int>(value);
    return nullptr;
}

// Returns 1 for yes, 0 for no, -1 for a word that is neither.
int parseYesNo(const char* value)
{
    // A yes/no option given without a value means yes. The words compare without case, so "YES"
    // and "Off" count.
    if (value == nullptr || *value == '\0')
        return 1;
    for (const char* word : {"true", "yes", "on"})
        if (strcasecmp(value, word) == 0)
            return 1;
    for (const char* word : {"false", "no", "off"})
        if (strcasecmp(value, word) == 0)
            return 0;
    return -1;
}

} // namespace

// Index 0 is the program's name, so the walk starts at 1. A negative count is taken as no
// arguments at all.
OptionParser::OptionParser(int argc, const char* const* argv, std::vector<OptionRecord> table,
                           OptionCallback onOption, ErrorCallback onError)
    : m_nextIndex(1), m_clusterPosition(0), m_optionIndex(0), m_optionPosition(0), m_argc(argc < 0 ? 0 : argc),
      m_argv(argv), m_table(std::move(table)), m_onOption(std::move(onOption)), m_onError(std::move(onError))
{
    // The end record makes every walk of the table stop, whatever table the caller gave.
    m_table.push_back(EndRecord);
    // Without an error callback, errors get printError's default messages.
    if (!m_onError)
        m_onError = &OptionParser::printError;
    m_collected.reserve(static_cast<size_t>(m_argc) + 1);
    // collected() always begins with argument 0, or with "" when the vector lacks one.
    m_collected.emplace_back(argument(0));
}

int OptionParser::create(int argc, const char* const* argv, std::vector<OptionRecord> table, OptionCallback onOption,
                         ErrorCallback onError, boost::shared_ptr<OptionParser>& context)
{
    // Only an allocation failure becomes an error number, and the context is replaced only once
    // construction has succeeded.
    try {
        context.reset(new OptionParser(argc, argv, std::move(table), std::move(onOption), std::move(onError)));
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

const char* OptionParser::argument(int index) const
{
    // Every read of the vector goes through here. An index outside it, or a null entry, reads as
    // an empty text, so callers may look at the first characters of the result without checks.
    if (m_argv == nullptr || index < 0 || index >= m_argc || m_argv[index] == nullptr)
        return "";
    return m_argv[index];
}

std::string OptionParser::echo(std::string_view text)
{
    return echoText(text);
}

std::string OptionParser::invocationName() const { return echo(argument(0)); }

void OptionParser::rejectValue(const std::string& value, std::string reason)
{
    m_rejectedValue = value;
    m_rejection = std::move(reason);
}

std::string OptionParser::currentOption() const
{
    if (m_optionPosition == 0)
        return echo(argument(m_optionIndex));
    // A short option stands in a cluster, so only the letter in hand is shown: in "-vPx" at
    // position 2 this is "-P".
    return echo(std::string("-") + argument(m_optionIndex)[m_optionPosition]);
}

int OptionParser::refuseSeparateNegative(const OptionRecord& record, const char* value)
{
    std::string forms;
    // Only an ASCII short letter can be written as a dash and the letter. For 's' with long name
    // "server-id" and value "-5", the forms read "-s-5 or --server-id=-5", and each keeps the
    // value in the option's own argument.
    if (record.shortLetter > 0 && record.shortLetter <= 0x7f)
        forms = std::string("-") + static_cast<char>(record.shortLetter) + value;
    if (record.longName)
        forms += (forms.empty() ? "" : " or ") + std::string("--") + record.longName + "=" + value;
    rejectValue(value, "looks like an option; write " + echo(forms));
    return InvalidArgument;
}

int OptionParser::parse()
{
    for (;;) {
        if (m_nextIndex >= m_argc)
            return 0;
        int code;
        // A cluster of short options left open by the last step ("-vv") goes on at its next letter
        // before any new argument is looked at.
        if (m_clusterPosition != 0) {
            code = shortOption();
        } else {
            const char* arg = argument(m_nextIndex);
            // An argument without a leading dash, and "-" alone, are no options; they are
            // collected in order.
            if (arg[0] != '-' || arg[1] == '\0') {
                m_collected.emplace_back(arg);
                ++m_nextIndex;
                continue;
            }
            // After "--", every remaining argument is collected, even one that begins with a dash.
            if (std::strcmp(arg, "--") == 0) {
                for (++m_nextIndex; m_nextIndex < m_argc; ++m_nextIndex)
                    m_collected.emplace_back(argument(m_nextIndex));
                return 0;
            }
            if (arg[1] != '-') {
                m_clusterPosition = 1;
                code = shortOption();
            } else {
                code = longOption();
            }
        }
        // Steps return 0 or a negative code. The first negative code ends the walk, and the error
        // callback's answer becomes the result of parse().
        if (code < 0)
            return fail(m_failedRecord, code);
    }
}

int OptionParser::longOption()
{
    m_optionIndex = m_nextIndex;
    m_optionPosition = 0;
    // These are cleared for each option, so that a failure or rejection reported later belongs to
    // this option and not to an earlier one.
    m_failedRecord = nullptr;
    m_rejection.clear();
    const char* name = argument(m_optionIndex) + 2;

    enum class Form { Plain, Forced, With, Without } form = Form::Plain;
    const char* forced = nullptr;
    // The prefix is taken off before matching: "--disable-progress" looks up "progress" and gives
    // it the value "false".
    if (startsWith(name, "enable-")) {
        name += 7;
        form = Form::Forced;
        forced = "true";
    } else if (startsWith(name, "disable-")) {
        name += 8;
        form = Form::Forced;
        forced = "false";
    } else if (startsWith(name, "with-")) {
        name += 5;
        form = Form::With;
    } else if (startsWith(name, "without-")) {
        name += 8;
        form = Form::Without;
    }

    const char* equals = std::strchr(name, '=');
    const size_t length = equals ? static_cast<size_t>(equals - name) : std::strlen(name);
    const char* inlineValue = equals ? equals + 1 : nullptr;

    const OptionRecord* taken = nullptr;
    const OptionRecord* remembered = nullptr;
    // An exact match ends the search at once. Otherwise the first abbreviation is remembered, and
    // a second one makes the name ambiguous, even if an exact match stands later in the table.
    for (const OptionRecord& record : m_table) {
        if (isEnd(record))
            break;
        if (record.longName == nullptr)
            continue;
        if (!matchesWordPrefixes(name, length, record.longName) && !matchesCapitals(name, length, record.longName))
            continue;
        if (std::strlen(record.longName) == length) {
            taken = &record;
            break;
        }
        if (remembered) {
            m_failedRecord = remembered;
            return Ambiguous;
        }
        remembered = &record;
    }
    if (!taken)
        taken = remembered;
    if (!taken)
        return Unrecognized;
    m_failedRecord = taken;

    // The option's own argument is consumed here; a value taken from the next argument moves the
    // index on once more.
    m_nextIndex = m_optionIndex + 1;
    const unsigned int kind = kindOf(*taken);
    const char* value = nullptr;
    // A flag takes no value, so an inline "=x" after it is ignored.
    if (kind == OptionFlag) {
        value = nullptr;
    } else if (form == Form::Forced) {
        // --enable- and --disable- fit only a yes/no option and bring their own value, so an
        // inline value is refused. m_rejection stays empty, and the plain InvalidArgument message
        // is printed.
        if (kind != OptionYesNo || inlineValue)
            return InvalidArgument;
        value = forced;
    } else if (form == Form::With) {
        value = inlineValue ? inlineValue : "yes";
    } else if (form == Form::Without) {
        if (inlineValue)
            return InvalidArgument;
        // "--without-x" of a yes/no option means no, the mirror of "--with-x".
        value = kind == OptionYesNo ? "no" : nullptr;
    } else if (inlineValue) {
        value = inlineValue;
    } else if (m_nextIndex < m_argc && argument(m_nextIndex)[0] != '-' &&
               (kind == OptionText || kind == OptionYesNo || isDigit(argument(m_nextIndex)[0]))) {
        value = argument(m_nextIndex++);
    } else if (kind == OptionInteger && !isOptional(*taken) && m_nextIndex < m_argc &&
               argument(m_nextIndex)[0] != '-') {
        // A value was given; it is just no number.
        rejectValue(argument(m_nextIndex), "is not a number");
        return InvalidArgument;
    } else if (kind == OptionInteger && !isOptional(*taken) && m_nextIndex < m_argc &&
               isNegativeNumber(argument(m_nextIndex))) {
        return refuseSeparateNegative(*taken, argument(m_nextIndex));
    } else if (!isOptional(*taken) && kind != OptionYesNo) {
        m_nextIndex = m_optionIndex;
        return MissingArgument;
    }
    return handle(*taken, value);
}

int OptionParser::shortOption()
{
    m_optionIndex = m_nextIndex;
    m_optionPosition = m_clusterPosition;
    m_failedRecord = nullptr;
    m_rejection.clear();
    const char* arg = argument(m_optionIndex);
    // Read as unsigned char, so a byte above 127 can never equal the end record's -1.
    const int letter = static_cast<unsigned char>(arg[m_clusterPosition]);

    const OptionRecord* found = nullptr;
    for (const OptionRecord& record : m_table) {
        if (isEnd(record))
            break;
        if (record.shortLetter == letter) {
            found = &record;
            break;
        }
    }
    if (!found)
        return Unrecognized;
    m_failedRecord = found;

    // Moves past the letter. If the cluster ends here, the walk goes on to the next argument, and
    // an m_clusterPosition of 0 tells parse() that no cluster is open.
    ++m_clusterPosition;
    const bool closed = arg[m_clusterPosition] == '\0';
    if (closed) {
        m_clusterPosition = 0;
        ++m_nextIndex;
    }

    const unsigned int kind = kindOf(*found);
    const char* value = nullptr;
    if (kind != OptionFlag && m_nextIndex < m_argc) {
        // rest is what follows the letter in the same argument ("-P3" gives "3"), or, once the
        // cluster is closed, the whole next argument.
        const char* rest = argument(m_nextIndex) + m_clusterPosition;
        if (closed && kind == OptionInteger && !isOptional(*found) && isNegativeNumber(rest)) {
            return refuseSeparateNegative(*found, rest);
        } else if (closed && rest[0] == '-' && rest[1] != '\0') {
            value = nullptr;
        } else if (kind != OptionText && kind != OptionYesNo && rest[0] != '-' && !isDigit(rest[0])) {
            // A value was given; it is just no number.
            if (kind == OptionInteger && !isOptional(*found)) {
                rejectValue(rest, "is not a number");
                return InvalidArgument;
            }
            value = nullptr;
        } else {
            // Anything else is the value. "-fjson" gives "json", and "-P-3" gives "-3" because the
            // cluster is not closed. The value's argument is consumed, and any open cluster ends.
            value = rest;
            ++m_nextIndex;
            m_clusterPosition = 0;
        }
    }
    // The same rule as for long options: yes/no means yes without a value, and an optional option
    // may have none.
    if (kind != OptionFlag && value == nullptr && !isOptional(*found) && kind != OptionYesNo)
        return MissingArgument;
    return handle(*found, value);
}

int OptionParser::handle(const OptionRecord& record, const char* value)
{
    // Without an option callback, nothing is stored and every option counts as handled. A negative
    // answer is an error code, 0 means the callback dealt with the option, and only a positive
    // answer stores.
    const int result = m_onOption ? m_onOption(*this, record, value) : 0;
    if (result <= 0)
        return result;
    return store(record, value);
}

int OptionParser::store(const OptionRecord& record, const char* value)
{
    switch (kindOf(record)) {
    case OptionFlag:
        // A flag stores nothing. Asking to store a flag that has no target is an internal error,
        // so the callback must answer 0 for such records.
        return std::holds_alternative<std::monostate>(record.target) ? InternalError : 0;
    case OptionInteger: {
        int* const* target = std::get_if<int*>(&record.target);
        if (!target || !*target)
            return InternalError;
        // With no value, the option counts how often it is used: each bare use adds one, and the
        // step is refused at INT_MAX rather than wrapping.
        if (value == nullptr || *value == '\0') {
            if (**target == INT_MAX)
                return InvalidArgument;
            ++**target;
            return 0;
        }
        int number = 0;
        // parseLeadingInt allows text around the number, so "3x" stores 3, while "x3" is refused
        // with the reason it gives.
        if (const char* wrong = parseLeadingInt(value, number)) {
            rejectValue(value, wrong);
            return InvalidArgument;
        }
        **target = number;
        return 0;
    }
    case OptionText: {
        const char** const* target = std::get_if<const char**>(&record.target);
        if (!target || !*target)
            return InternalError;
        // A deque keeps earlier strings in place as it grows, so the pointers handed out for
        // earlier copies stay valid while the context lives. A null value is stored as null.
        if (value != nullptr && (record.mode & OptionCopyText)) {
            m_textCopies.emplace_back(value);
            value = m_textCopies.back().c_str();
        }
        **target = value;
        return 0;
    }
    case OptionYesNo: {
        int* const* target = std::get_if<int*>(&record.target);
        if (!target || !*target)
            return InternalError;
        // Null or empty means yes, as for "-p" with nothing after it.
        const int yes = parseYesNo(value);
        if (yes < 0) {
            rejectValue(value, "is not yes or no");
            return InvalidArgument;
        }
        **target = yes;
        return 0;
    }
    default:
        // A kind outside the four named ones is treated as an unknown option.
        return Unrecognized;
    }
}

int OptionParser::fail(const OptionRecord* record, int code)
{
    return m_onError(*this, record, code, std::cerr);
}

int OptionParser::printError(OptionParser& context, const OptionRecord*, int code, std::ostream& stream)
{
    const char* message = nullptr;
    switch (code) {
    // Failure stands for a problem the callback has already reported, so nothing is printed and 0
    // is returned.
    case Failure: return 0;
    case Unrecognized: message = "%s: Unrecognized option: %s\n"; break;
    case Ambiguous: message = "%s: Ambiguous option: %s\n"; break;
    case MissingArgument: message = "%s: Missing argument for option: %s\n"; break;
    case InvalidArgument: message = "%s: Invalid argument for option: %s\n"; break;
    case InternalError: message = "%s: Internal error parsing option: %s\n"; break;
    default:
        // Any code without a message of its own is named by its number.
        stream << boost::format("%s: Internal options parsing error: #%d\n") % context.invocationName() % code
               << std::flush;
        return -1;
    }
    // Everything of the command line that is repeated here is in its echo form.
    if (code == InvalidArgument && !context.m_rejection.empty()) {
        stream << boost::format("%s: Invalid argument for option: %s (\"%s\" %s)\n") % context.invocationName() %
                      context.currentOption() % echo(context.m_rejectedValue) % context.m_rejection
               << std::flush;
        return -1;
    }
    stream << boost::format(message) % context.invocationName() % context.currentOption() << std::flush;
    return -1;
}

void OptionParser::printHelp(std::ostream& out) const
{
    constexpr size_t ColumnWidth = 36;
    for (const OptionRecord& record : m_table) {
        // Records without help text are accepted but not listed.
        if (isEnd(record))
            break;
        if (record.help == nullptr)
            continue;
        std::string column;
        // The short column is six characters either way, "  -x, " or blanks, so the long names
        // line up. The comma appears only when a long name follows.
        if (record.shortLetter >= '!' && record.shortLetter <= '~')
            column = (boost::format("  -%c%c ") % static_cast<char>(record.shortLetter) %
                      (record.longName ? ',' : ' '))
                         .str();
        else
            column = "      ";
        if (record.longName) {
            column += "--";
            column += record.longName;
            const unsigned int kind = kindOf(record);
            if (kind != OptionFlag) {
                // The placeholder shows the kind, as in "--precision=#", "--progress=yes|no" and
                // "--format=ARG". An optional value is put in brackets.
                const char* placeholder = kind == OptionInteger ? "#" : kind == OptionYesNo ? "yes|no" : "ARG";
                column += (boost::format(isOptional(record) ? "[=%s]" : "=%s") % placeholder).str();
            }
        }
        // A column longer than 36 is not cut. The help then starts right after it, and the help's
        // later lines are indented by that same width.
        const size_t width = std::max(column.size(), ColumnWidth);
        column.resize(width, ' ');
        out << column;
        for (const char* c = record.help; *c != '\0'; ++c) {
            out << *c;
            // After each line break of the help come as many blanks as the column is wide, so the
            // continuation lines start under the help's first line.
            if (*c == '\n')
                out << std::string(width, ' ');
        }
        out << '\n';
    }
}

} // namespace Avemo::Kestrun
