/*
 * Describes the program's command line as option records, runs an OptionParser over it and keeps
 * what the options chose. registerVariantOptions() must fill the table before parseArguments()
 * hands it to the parser. handleOption() answers each recognised option: most are settled there,
 * while those it answers with 1 are stored by the parser straight into members through their
 * targets. A step that must end the process records a status through requestExit().
 * parseArguments() returns that status, or nothing when the program should go on. Later getters
 * such as bindSettings() and explicitServer() read the settled members.
 */
#include "cli/Options.h"

#include "cli/CLILogger.h"
#include "cli/FatalError.h"
#include "cli/Version.h"
#include "cli/output/StandardOutput.h"
#include "suite/BoundedJson.h"
#include "suite/JsonReader.h"
#include "suite/posix/RegularFile.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>

namespace Avemo::Kestrun {

namespace {

// Supplemental data is a small document; a source beyond these bounds is
// refused before it reaches the JSON reader, which recurses per nesting level.
constexpr size_t MaxSupplementalBytes = 1 << 20;
// The same depth bound goes to both the pre-check and readJsonTree, so the reader is never asked
// to go deeper than the check let through.
constexpr int MaxSupplementalDepth = 256;

// The whole text: an optional sign and decimal digits that fit an int.
std::optional<int> strictInt(const char* text)
{
    // Unlike the parser's own reading, nothing but a sign and digits may appear. "12", "+12" and
    // "-12" are numbers; "", "+", " 12" and "12x" are not. Integer options without a target reach
    // the callback with their text as written, so their text is judged here.
    if (text == nullptr)
        return std::nullopt;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p == '\0')
        return std::nullopt;
    long long value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + (*p - '0');
        // The same overflow guard as the parser's: INT_MAX + 1 is let through only so that a minus
        // sign can turn it into INT_MIN.
        if (value > static_cast<long long>(INT_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > INT_MAX || value < INT_MIN)
        return std::nullopt;
    return static_cast<int>(value);
}

// Digits only, as matched by the range expressions; a number too large for an
// int is no number.
std::optional<int> digitsToInt(const std::string& digits)
{
    try {
        // lexical_cast throws on a value that does not fit, so "99999999999" gives no number
        // rather than a wrapped one.
        return boost::lexical_cast<int>(digits);
    } catch (const boost::bad_lexical_cast&) {
        return std::nullopt;
    }
}

// A value that is not a number, where the option falls back to something
// else: the user reads which value was not taken and what is used instead.
void warnNotANumber(const OptionParser& context, const char* value, const char* instead)
{
    // Both the option and its value are echoed, since either may come from the command line. The
    // option is read from the parser's current position.
    AVEMO_CLI_LOG(LogWarning, "Invalid argument for option: %s (\"%s\" is not a number), %s",
                  context.currentOption().c_str(), OptionParser::echo(value ? value : "").c_str(), instead);
}

// Why a supplemental source is refused before parsing, or empty.
std::string checkSupplementalBounds(const std::string& text)
{
    // The size is checked first, so the nesting check runs only on text within the byte bound.
    if (text.size() > MaxSupplementalBytes)
        return (boost::format("input longer than %d bytes") % MaxSupplementalBytes).str();
    if (jsonNestsDeeperThan(text, MaxSupplementalDepth))
        return (boost::format("nesting deeper than %d levels") % MaxSupplementalDepth).str();
    return {};
}

std::string readBounded(std::istream& in)
{
    std::string text;
    char buffer[4096];
    // Reading stops once the text is longer than the bound, at most one buffer past it. Overlong
    // input therefore still exceeds the bound when checkSupplementalBounds sees it, and is refused
    // rather than cut short. A last, partly filled read still appends its gcount() bytes.
    while (text.size() <= MaxSupplementalBytes && in.read(buffer, sizeof buffer).gcount() > 0)
        text.append(buffer, static_cast<size_t>(in.gcount()));
    return text;
}

// A boost::format text. printUsage() fills its one %s with the formats that depend on the variant.
const char* const FormatsText =
    "\n Valid output formats: %s, csv, tsv, json, jsonl, json-pretty\n\n Machine readable formats (csv, tsv, json, "
    "jsonl, json-pretty) use bytes as the unit of measure with max precision\n\n Valid units for [-u] flag: \n   "
    "Decimal prefix, bits per second:  bps, kbps, Mbps, Gbps\n   Decimal prefix, bytes per second: B/s, kB/s, MB/s, "
    "GB/s\n   Binary prefix, bits per second:   kibps, Mibps, Gibps\n   Binary prefix, bytes per second:  kiB/s, "
    "MiB/s, GiB/s\n   Auto-scaled prefix: auto-binary-bits, auto-binary-bytes, auto-decimal-bits, "
    "auto-decimal-bytes\n\n";

} // namespace

// A trace level of -1 means that none was given, which settleLogging() tests. A precision of 2
// matches the fallback in settlePrecision().
Options::Options(std::string programName)
    : m_programName(std::move(programName)),
      m_rateUnit(RateUnit::Decimal, 1, RateUnit::Mega, 2), m_makerSet(false), m_listServers(false),
      m_serverChosen(false), m_listen(false), m_bindInterface(nullptr), m_bindAddress(nullptr),
      m_outputFormat(nullptr), m_progressRate(0), m_unitText(nullptr), m_serverHost(nullptr), m_precision(2),
      m_serverId(-1), m_traceLevel(-1), m_progress(-1), m_maxTransferUpdates(0), m_listenPort(8080),
      m_acceptGdpr(false), m_outputHeader(false), m_selectionDetails(false), m_deltaPerf(false),
      m_stageTimestamps(false), m_verbosity(0), m_cpuMetrics(0)
{
}

Options::~Options() = default;

void Options::addOption(int shortLetter, unsigned int mode, const char* longName, OptionTarget target,
                        const char* help, int id)
{
    // Records are only collected here. The parser gets its own copy in parseArguments(), so any
    // option added after that call takes no part.
    m_table.push_back(OptionRecord{shortLetter, mode, longName, target, help, id});
}

void Options::registerVariantOptions()
{
    // The common options come first in the table. The program name picks the variant: "avemo" adds
    // the maker options and the legacy format list of the usage text, "kestrun" adds the product
    // option, and any other name gets only the common options.
    buildOptions();
    if (m_programName == "avemo") {
        addMakerOptions();
        m_makerSet = true;
    }
    if (m_programName == "kestrun")
        addProductOptions();
}

void Options::buildOptions()
{
    // Unlisted aliases share the id of a listed option (here and "tracelevel"). Standing first,
    // "serverid" is matched first: "--server" partly matches it and then "servers", and is
    // reported as ambiguous.
    addOption(0, OptionInteger, "serverid", {}, nullptr, ServerIdId);
    addOption(0, OptionInteger, "tracelevel", {}, nullptr, TraceLevelId);
    addOption('h', OptionFlag, "help", {}, "Print usage information", HelpId);
    addOption('V', OptionFlag, "version", {}, "Print version number", VersionId);
    addOption('L', OptionFlag, "servers", {}, "List nearest servers", ServersId);
    addOption('s', OptionInteger, "server-id", {}, "Specify a server from the server list using its id", ServerIdId);
    // The parser stores records that have a target, and handleOption() answers 1 for each of them.
    // Records with an empty target are settled in handleOption() alone.
    addOption('I', OptionText, "interface", &m_bindInterface,
              "Attempt to bind to the specified interface when connecting to servers", InterfaceId);
    addOption('i', OptionText, "ip", &m_bindAddress,
              "Attempt to bind to the specified IP address when connecting to servers", IpId);
    addOption('o', OptionText, "host", &m_serverHost,
              "Specify a server, from the server list, using its host's fully qualified domain name", HostId);
    addOption('p', OptionYesNo, "progress", &m_progress,
              "Enable or disable progress bar (Note: only available for 'human-readable'\nor 'json' and defaults to "
              "yes when interactive)",
              ProgressId);
    addOption('P', OptionInteger, "precision", &m_precision, "Number of decimals to use (0-8, default=2)",
              PrecisionId);
    addOption('f', OptionText, "format", &m_outputFormat, "Output format (see below for valid formats)", FormatId);
    addOption(0, OptionInteger, "progress-update-interval", {}, "Progress update interval (100-1000 milliseconds)",
              ProgressUpdateIntervalId);
    // The value of -u may be left out; setUnit() then reports a missing argument and ends with
    // status 117.
    addOption('u', OptionText | OptionOptional, "unit", {},
              "Output unit for displaying speeds (Note: this is only applicable\nfor \u2018human-readable\u2019 "
              "output format and the default unit is Mbps)",
              UnitId);
    // Short-only flags, each of which sets a fixed auto-scaled unit through setUnit().
    addOption('a', OptionFlag, nullptr, {}, "Shortcut for [-u auto-decimal-bits]", DecimalBitsId);
    addOption('A', OptionFlag, nullptr, {}, "Shortcut for [-u auto-decimal-bytes]", DecimalBytesId);
    addOption('b', OptionFlag, nullptr, {}, "Shortcut for [-u auto-binary-bits]", BinaryBitsId);
    addOption('B', OptionFlag, nullptr, {}, "Shortcut for [-u auto-binary-bytes]", BinaryBytesId);
    addOption(0, OptionFlag, "selection-details", {}, "Show server selection details", SelectionDetailsId);
    addOption(0, OptionFlag, "delta-perf", {}, nullptr, DeltaPerfId);
    addOption(0, OptionText, "ca-certificate", {}, "CA Certificate bundle path", CaCertificateId);
    addOption('v', OptionFlag, nullptr, {}, "Logging verbosity. Specify multiple times for higher verbosity",
              VerboseId);
    addOption(0, OptionFlag, "output-header", {}, "Show output header for CSV and TSV formats", OutputHeaderId);
}

void Options::addProductOptions() { addOption(0, OptionFlag, "accept-gdpr", {}, nullptr, AcceptGdprId); }

void Options::addMakerOptions()
{
    // -t and "--trace-level" share TraceLevelId with the common "--tracelevel".
    addOption('t', OptionInteger, "trace-level", {},
              "[Deprecated: See -v] Specify a log level between 1 and 2 (1=info, 2=error)", TraceLevelId);
    addOption(0, OptionText, "configurl", {}, nullptr, ConfigUrlId);
    addOption(0, OptionInteger, "maxtransferupdates", {}, nullptr, MaxTransferUpdatesId);
    addOption('m', OptionInteger, "max-transfer-updates", {},
              "Maximum number of log outputs during download/upload tests", MaxTransferUpdatesId);
    addOption(0, OptionFlag, "stage-timestamps", {}, "Output stage timestamps (Note: only valid for json formats)",
              StageTimestampsId);
    // The parser stores a given port into m_listenPort. As an optional integer, a closed "-l"
    // takes the next argument only when it begins with a digit, so "-l 9000" sets 9000.
    addOption('l', OptionInteger | OptionOptional, "listen", &m_listenPort,
              "Start a local server, listening on the specified port, instead of running a test.", ListenId);
    addOption(0, OptionYesNo, "cpu-metrics", &m_cpuMetrics, nullptr, CpuMetricsId);
    // Optional: without a value, the document is read from standard input.
    addOption(0, OptionText | OptionOptional, "supplemental-data", {}, nullptr, SupplementalDataId);
    addOption('O', OptionText, "option", {}, "Add override option. Syntax: -O key:value.", OverrideId);
    addOption('c', OptionText, "config-url", {}, "Config url override", ConfigUrlId);
    addOption(0, OptionText, "download-conn-range", {}, "Download connection count range (min-max)",
              DownloadConnRangeId);
    addOption(0, OptionText, "upload-conn-range", {}, "Upload connection count range (min-max)", UploadConnRangeId);
}

// A later request does not replace a status already set, so a usage text printed after an error
// keeps that error's status. The answer is Failure, which a callback can return as it is to stop
// the parse.
int Options::requestExit(int status)
{
    if (!m_exitStatus)
        m_exitStatus = status & 0xff; // what the parent sees of exit(status)
    return OptionParser::Failure;
}

std::optional<int> Options::parseArguments(int argc, const char* const* argv)
{
    auto onOption = [this](OptionParser& context, const OptionRecord& record, const char* value) {
        return handleOption(context, record, value);
    };
    // An option that ended the process has printed all there is to print.
    auto onError = [this](OptionParser& context, const OptionRecord* record, int code, std::ostream& stream) {
        // printError writes the message and answers -1, which parse() then returns.
        return m_exitStatus ? OptionParser::Failure : OptionParser::printError(context, record, code, stream);
    };
    // The table is copied into the parser. When the parser cannot be allocated, the reason is
    // logged and the status is 1.
    if (const int rc = OptionParser::create(argc, argv, m_table, onOption, onError, m_parser); rc != 0) {
        AVEMO_CLI_LOG(LogError, "Failed to parse options: %s", std::strerror(rc));
        requestExit(1);
        return m_exitStatus;
    }

    const int result = m_parser->parse();
    if (m_exitStatus)
        return m_exitStatus;
    // The parse error's message has been printed, so the usage follows with the result itself as
    // status: printError's -1 becomes 255 through the mask in requestExit().
    if (result != 0) {
        printUsage(m_parser.get(), result);
        return m_exitStatus;
    }
    // Logging and precision are settled only after every option has been seen, since -v and a
    // trace level may come in any order.
    settleLogging();
    if (m_exitStatus)
        return m_exitStatus;
    settlePrecision();
    return std::nullopt;
}

void Options::settleLogging()
{
    const boost::shared_ptr<CLI::CLILogger> logger = CLI::currentCLILogger();
    // -v wins whenever it was given, and without a trace level the verbosity (0 without -v) is
    // set. Only a trace level given without -v is checked and used. A missing logger just skips
    // the setting.
    if (m_verbosity > 0 || m_traceLevel == -1) {
        if (logger)
            logger->setVerbosity(static_cast<unsigned int>(m_verbosity));
    } else if (CLI::CLILogger::isValidTraceLevel(m_traceLevel)) {
        if (logger)
            logger->setTraceLevel(m_traceLevel);
        AVEMO_CLI_LOG(LogInfo, "Trace level set to %d", m_traceLevel);
    } else {
        AVEMO_CLI_LOG(LogError, "Specified invalid trace level number %d", m_traceLevel);
        // An unknown trace level prints the usage and requests status 2.
        printUsage(m_parser.get(), 2);
    }
}

void Options::settlePrecision()
{
    // The cast turns any negative precision into a large unsigned number, so one test refuses both
    // -1 and 9, and the result always fits a uint8_t.
    if (static_cast<unsigned int>(m_precision) > 8) {
        AVEMO_CLI_LOG(LogWarning, "Invalid precision [%d] specified, using 2.", m_precision);
        m_precision = 2;
    }
    m_rateUnit.setPrecision(static_cast<uint8_t>(m_precision));
}

int Options::chooseServer(OptionParser& context)
{
    // -s and -o together, or either of them given twice, end with a usage text and status 1.
    if (!m_serverChosen) {
        m_serverChosen = true;
        return 0;
    }
    AVEMO_CLI_LOG(LogError, "Only one server selection can be specified\n");
    printUsage(&context, 1);
    return OptionParser::Failure;
}

int Options::handleOption(OptionParser& context, const OptionRecord& record, const char* value)
{
    switch (record.id) {
    case AcceptGdprId: m_acceptGdpr = true; return 0;
    case InterfaceId:
    case IpId: return 1;
    // A null value is kept as an empty text.
    case CaCertificateId: m_caCertificate = value ? value : ""; return 0;
    case ConfigUrlId: m_configUrl = value ? value : ""; return 0;
    case DeltaPerfId: m_deltaPerf = true; return 0;
    case DownloadConnRangeId: setConnectionRange(context, value, "minConnDownload", "maxConnDownload"); return 0;
    case UploadConnRangeId: setConnectionRange(context, value, "minConnUpload", "maxConnUpload"); return 0;
    case SupplementalDataId:
        // std::cin is read only when the option has no value. A failure has requested status 106,
        // and then the parse stops.
        parseSupplementalData(value, std::cin);
        return m_exitStatus ? OptionParser::Failure : 0;
    // Prints the usage to standard output, requests status 0 and stops the parse.
    case HelpId: printUsage(&context, 0); return OptionParser::Failure;
    case ListenId: m_listen = true; return 1;
    case ServersId: m_listServers = true; return 0;
    case MaxTransferUpdatesId: {
        const std::optional<int> updates = strictInt(value);
        // A value that is not exactly a number gives a warning and falls back to 10.
        if (!updates)
            warnNotANumber(context, value, "using 10");
        m_maxTransferUpdates = updates.value_or(10);
        return 0;
    }
    case FormatId:
    case PrecisionId:
    case ProgressId:
    case CpuMetricsId: return 1;
    // The parser stores the host only once the server choice has been accepted.
    case HostId: return chooseServer(context) == 0 ? 1 : OptionParser::Failure;
    case ServerIdId: {
        if (chooseServer(context) != 0)
            return OptionParser::Failure;
        if (const std::optional<int> id = strictInt(value)) {
            m_serverId = *id;
        } else {
            // A non-number drops the choice again, so the server is picked by latency and a later
            // -s or -o is still allowed.
            warnNotANumber(context, value, "choosing the server by latency");
            m_serverChosen = false;
        }
        return 0;
    }
    case OutputHeaderId: m_outputHeader = true; return 0;
    case SelectionDetailsId: m_selectionDetails = true; return 0;
    case StageTimestampsId: m_stageTimestamps = true; return 0;
    case TraceLevelId:
        std::cerr << "Use of this flag is deprecated. Please see the '-v' flag.\n";
        // Order matters. After -v the trace level is ignored; a trace level given before -v is
        // kept, but settleLogging() still prefers the verbosity.
        if (m_verbosity > 0)
            std::cerr << "Found use of -v flag - ignoring trace level.\n";
        else if (const std::optional<int> level = strictInt(value))
            m_traceLevel = *level;
        else {
            warnNotANumber(context, value, "using 2");
            m_traceLevel = 2;
        }
        std::cerr << std::flush;
        return 0;
    case ProgressUpdateIntervalId: {
        const std::optional<int> interval = strictInt(value);
        if (!interval)
            warnNotANumber(context, value, "using the default");
        // The interval is clamped to 100..1000 milliseconds and turned into updates per second by
        // integer division. 250 gives 4, 50 is raised to 100 and gives 10, and 300 gives 3.
        // Without a number the rate is 60.
        m_progressRate = interval ? 1000 / std::min(std::max(*interval, 100), 1000) : 60;
        return 0;
    }
    case UnitId:
        // The text is kept as given even when setUnit() refuses it; a status has then been
        // requested.
        m_unitText = value;
        setUnit(value, &context);
        return m_exitStatus ? OptionParser::Failure : 0;
    case BinaryBitsId: setUnit("auto-binary-bits"); return 0;
    case BinaryBytesId: setUnit("auto-binary-bytes"); return 0;
    case DecimalBitsId: setUnit("auto-decimal-bits"); return 0;
    case DecimalBytesId: setUnit("auto-decimal-bytes"); return 0;
    case VerboseId: ++m_verbosity; return 0;
    case VersionId:
        // Prints the version, then ends with status 0.
        printBanner();
        return requestExit(0);
    case OverrideId:
        setOverride(value);
        return m_exitStatus ? OptionParser::Failure : 0;
    default: return 0;
    }
}

void Options::setUnit(const char* name, OptionParser* option)
{
    // A name that lookupRateUnit() accepts ends the work here.
    if (name != nullptr && lookupRateUnit(m_rateUnit, name))
        return;
    // Only a unit from the command line has an option to name, and the message says whether the
    // value was missing or is not a unit. Either way, the usage follows without the option list,
    // with status 117.
    if (option) {
        if (name)
            option->rejectValue(name, "is not a unit");
        OptionParser::printError(*option, nullptr,
                                 name ? OptionParser::InvalidArgument : OptionParser::MissingArgument, std::cerr);
    }
    printUsage(nullptr, 117);
}

void Options::setOverride(const char* value)
{
    const char* text = value ? value : "";
    const char* colon = std::strchr(text, ':');
    // The key needs at least one character before the first colon, and the value one after it.
    // "a:b:c" sets "a" to "b:c", while "a:", ":b" and "ab" end with status 111. A repeated key
    // replaces the earlier value.
    if (colon == nullptr || colon == text || colon[1] == '\0') {
        AVEMO_CLI_LOG(LogError, "Invalid option syntax. Expected: key:value (%s)", OptionParser::echo(text).c_str());
        requestExit(111);
        return;
    }
    m_overrides[std::string(text, colon)] = colon + 1;
}

void Options::setConnectionRange(const OptionParser& context, const char* value, const char* minKey,
                                 const char* maxKey)
{
    // Static, so each expression is compiled once for the process.
    static const boost::regex range("^(\\d+)-(\\d+)$");
    static const boost::regex single("^(\\d+)$");
    const std::string text = value ? value : "";
    std::optional<int> min, max;
    boost::smatch match;
    if (boost::regex_match(text, match, range)) {
        min = digitsToInt(match[1]);
        max = digitsToInt(match[2]);
    } else if (boost::regex_match(text, match, single)) {
        min = max = digitsToInt(match[1]);
    }
    // Zero, a number too large for an int, or any other text leaves the overrides as they were and
    // only warns. "2-8" sets 2 and 8, "4" sets both to 4, and "0-8" is refused.
    if (min && max && *min > 0 && *max > 0) {
        m_overrides[minKey] = std::to_string(*min);
        m_overrides[maxKey] = std::to_string(*max);
    } else {
        AVEMO_CLI_LOG(LogWarning, "Invalid argument for option: %s (\"%s\" is not a range such as 2-8), ignored",
                      context.currentOption().c_str(), OptionParser::echo(text).c_str());
    }
}

void Options::parseSupplementalData(const char* value, std::istream& standardInput)
{
    std::string text;
    std::string failure;
    // Without a value, the document comes from standard input. With one, the value is first tried
    // as the name of a regular file, read up to the byte bound.
    if (value == nullptr) {
        text = readBounded(standardInput);
    } else if (Posix::FileText file = Posix::readRegularFile(value, MaxSupplementalBytes);
               file.error == ENOENT || file.error == ENOTDIR || file.error == ENAMETOOLONG) {
        text = value; // names no file: the value is the document itself
    } else if (!file.problem.empty()) {
        // Any other reading problem is reported with the echoed path and the problem that
        // readRegularFile() describes.
        failure = OptionParser::echo(value) + " " + file.problem;
    } else {
        text = std::move(file.text);
    }

    // The bounds are checked for every source, inline text and standard input included.
    if (failure.empty())
        failure = checkSupplementalBounds(text);
    JsonTree tree;
    if (failure.empty()) {
        try {
            tree = readJsonTree(text, MaxSupplementalDepth);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        AVEMO_CLI_LOG(LogError, "Failed to parse supplemental json: %s", failure.c_str());
        // On any failure, m_supplementalData keeps what it held, and status 106 is requested.
        requestExit(106);
        return;
    }
    m_supplementalData = std::move(tree);
}

void Options::printUsage(const OptionParser* context, int status)
{
    // Standard error is flushed first, so that a message already written appears before the usage
    // text.
    std::cerr << std::flush;
    std::ostringstream text;
    if (m_programName == "kestrun")
        text << "Kestrun by Avemo is the official command line client for testing the speed and performance "
                "of your internet connection.\n"
             << "\n";
    text << boost::format("Version: %s %s\n\n") % m_programName % versionNumber();
    text << boost::format("Usage: %s [<options>]\n") % m_programName;
    // The option list needs a parser; a call without one prints the rest of the text only.
    if (context)
        context->printHelp(text);
    // With the maker options, the format list begins with "legacy, human-readable"; otherwise
    // human-readable is named as the default.
    text << boost::format(FormatsText) % (m_makerSet ? "legacy, human-readable" : "human-readable (default)");
    // Help asked for must reach the reader; after a usage error the status
    // already says what went wrong.
    if (status == 0)
        writeStandardOutput(text.str());
    else
        std::cout << text.str() << std::flush;
    // Records the status for the caller; a status already set wins.
    requestExit(status);
}

std::string Options::outputFormat(const std::string& defaultFormat) const
{
    // The parser stored a pointer into the argument vector, and it is copied into the result here.
    return m_outputFormat ? std::string(m_outputFormat) : defaultFormat;
}

BindSetting Options::bindSettings()
{
    // When both binds are given, the usage is printed, status 3 is requested and an empty setting
    // is still returned.
    if (m_bindInterface && m_bindAddress) {
        AVEMO_CLI_LOG(LogError, "Bind to address and bind to interface options are mutually exclusive.");
        printUsage(nullptr, 3);
        return {};
    }
    if (m_bindInterface)
        return {BindSetting::InterfaceName, m_bindInterface};
    if (m_bindAddress)
        return {BindSetting::Address, m_bindAddress};
    return {};
}

Options::ServerChoice Options::explicitServer() const
{
    ServerChoice choice;
    // Without -s or -o, the choice stays empty.
    if (!m_serverChosen)
        return choice;
    // chooseServer() allows only one selection, so at most one of host and id was given. An id
    // below 1, such as one from "-s 0", is fatal.
    if (m_serverHost)
        choice.host = m_serverHost;
    else if (m_serverId < 1)
        CLI::fatalError("InvalidServerId", ("Specified invalid server ID number: " + std::to_string(m_serverId)).c_str(),
                        "Configuration");
    else
        choice.id = m_serverId;
    return choice;
}

Options& globalOptions()
{
    // Made on first use and never destroyed, so it stays usable for as long as the process runs.
    // It always describes the "kestrun" program.
    static Options* const options = new Options("kestrun");
    return *options;
}

} // namespace Avemo::Kestrun
