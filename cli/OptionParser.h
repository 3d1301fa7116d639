#pragma once
// A small table-driven parser of the argument vector. It knows nothing of the
// program's options: it matches arguments against a table of records, finds
// each option's value and hands every recognised option to a callback that
// decides what to do with it. Process exits are left to its caller.
#include "suite/PrintableText.h"

#include <boost/shared_ptr.hpp>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Avemo::Kestrun {

// Low byte of an option record's mode: the kind of value it takes.
enum OptionKind : unsigned int { OptionFlag = 0, OptionInteger = 1, OptionText = 2, OptionYesNo = 3 };
// The value may be left out.
constexpr unsigned int OptionOptional = 0x100;
// Text kind only: keep a copy of the value instead of a pointer into the argument vector.
constexpr unsigned int OptionCopyText = 0x200;

// Where the parser stores a value itself when the callback asks it to: an int
// for the integer and yes/no kinds, a text pointer for the text kind.
using OptionTarget = std::variant<std::monostate, int*, const char**>;

struct OptionRecord {
    int shortLetter;      // 0: no short form; -1: end of the table
    unsigned int mode;    // OptionKind, OptionOptional, OptionCopyText
    const char* longName; // null: short form only
    OptionTarget target;
    const char* help;     // null: accepted but not listed
    int id;
};

class OptionParser {
public:
    enum ErrorCode {
        Failure = -1,
        Unrecognized = -2,
        Ambiguous = -3,
        MissingArgument = -4,
        InvalidArgument = -5,
        InternalError = -6,
    };

    // (context, record, value or null) -> negative: fail with that code;
    // 0: handled; positive: the parser stores the value into the record's target.
    using OptionCallback = std::function<int(OptionParser&, const OptionRecord&, const char*)>;
    // (context, record or null, error code, stream) -> what parse() returns.
    using ErrorCallback = std::function<int(OptionParser&, const OptionRecord*, int, std::ostream&)>;

    // Makes a context over the arguments; returns 0, or the system error number
    // when it cannot be allocated. The end record is appended to the table here.
    static int create(int argc, const char* const* argv, std::vector<OptionRecord> table, OptionCallback onOption,
                      ErrorCallback onError, boost::shared_ptr<OptionParser>& context);

    // Walks the remaining arguments. 0 when they are used up or after "--";
    // otherwise what the error callback returned for the first error.
    int parse();

    // The option list of the usage text.
    void printHelp(std::ostream& out) const;

    // Writes the default message of a code and returns -1; code -1 writes
    // nothing and returns 0.
    static int printError(OptionParser& context, const OptionRecord* record, int code, std::ostream& stream);

    // The option being handled, as the user wrote it (the whole argument of a
    // long option, "-" and the letter of a short one), in its echo form.
    std::string currentOption() const;
    // Names the value of the option being handled and what is wrong with it
    // ("is not a number"), for the message of InvalidArgument.
    void rejectValue(const std::string& value, std::string reason);
    // Argument 0, in its echo form.
    std::string invocationName() const;

    // A text of the command line as a message may show it: whatever could act
    // on a terminal or forge a line replaced (printableText, line breaks shown
    // as a mark) and cut to MaxEchoCharacters. Every text of the command line
    // that a message of the parser or of the options repeats goes through it.
    static std::string echo(std::string_view text);
    static constexpr size_t MaxEchoCharacters = Avemo::MaxEchoCharacters;
    // Argument 0 followed by every argument that is not an option.
    const std::vector<std::string>& collected() const { return m_collected; }

    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

private:
    OptionParser(int argc, const char* const* argv, std::vector<OptionRecord> table, OptionCallback onOption,
                 ErrorCallback onError);

    const char* argument(int index) const;
    int longOption();
    int shortOption();
    int handle(const OptionRecord& record, const char* value);
    int store(const OptionRecord& record, const char* value);
    int fail(const OptionRecord* record, int code);
    // A negative number as the separate argument of an integer option that
    // needs a value: it is not taken, since a following argument beginning
    // with "-" is an option ("-s -v"), and the value is named with the forms
    // that give it. Returns InvalidArgument.
    int refuseSeparateNegative(const OptionRecord& record, const char* value);

    int m_nextIndex;
    int m_clusterPosition;
    int m_optionIndex;
    int m_optionPosition;
    const OptionRecord* m_failedRecord = nullptr; // the record a failing step was handling
    std::string m_rejectedValue;
    std::string m_rejection; // why m_rejectedValue is refused; empty when no value was
    int m_argc;
    const char* const* m_argv;
    std::vector<OptionRecord> m_table;
    OptionCallback m_onOption;
    ErrorCallback m_onError;
    std::vector<std::string> m_collected;
    std::deque<std::string> m_textCopies; // values kept for OptionCopyText; live as long as the context
};

} // namespace Avemo::Kestrun
