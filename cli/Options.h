#pragma once
// Everything the command line says. The options object owns the table of
// accepted options, acts on each one the parser recognises, prints the usage
// text and afterwards answers the other components' questions.
//
// Nothing here ends the process: whatever the command line decides about the
// process (help, version, usage errors) is recorded as an exit request that
// the program's entry carries out, so that all of it runs in-process in tests.
#include "cli/OptionParser.h"
#include "cli/RateUnit.h"
#include "suite/BindSetting.h"
#include "suite/JsonTree.h"

#include <boost/shared_ptr.hpp>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Avemo::Kestrun {

class Options {
public:
    // Identities of the options, shared by rows that act alike.
    enum OptionId {
        AcceptGdprId = 1,
        InterfaceId = 3,
        IpId = 4,
        CaCertificateId = 5,
        ConfigUrlId = 6,
        DeltaPerfId = 7,
        DownloadConnRangeId = 8,
        SupplementalDataId = 9,
        HelpId = 10,
        ListenId = 11,
        ServersId = 12,
        MaxTransferUpdatesId = 13,
        FormatId = 14,
        PrecisionId = 15,
        HostId = 16,
        ServerIdId = 17,
        ProgressId = 18,
        OutputHeaderId = 20,
        SelectionDetailsId = 21,
        StageTimestampsId = 22,
        TraceLevelId = 23,
        ProgressUpdateIntervalId = 24,
        UploadConnRangeId = 25,
        UnitId = 26,
        BinaryBitsId = 27,
        BinaryBytesId = 28,
        DecimalBitsId = 29,
        DecimalBytesId = 30,
        VerboseId = 31,
        VersionId = 32,
        CpuMetricsId = 33,
        OverrideId = 34,
    };

    // The server named on the command line: id -1 and an empty host when none.
    struct ServerChoice {
        int id = -1;
        std::string host;
    };

    explicit Options(std::string programName);
    virtual ~Options();
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;

    // The common set, then the maker's set for "avemo" or the product's for "kestrun".
    void registerVariantOptions();
    virtual void buildOptions();

    // Parses the whole argument vector, acting on each option in argument
    // order, then settles logging and precision. Returns the exit status when
    // the command line ends the process (what it prints is already printed).
    std::optional<int> parseArguments(int argc, const char* const* argv);

    // 1: the parser stores the value into the record's target; 0: handled
    // here; negative: stop parsing, an exit was requested.
    virtual int handleOption(OptionParser& context, const OptionRecord& record, const char* value);
    // Selects the rate unit by name; an absent or unknown name requests exit
    // 117, after the parser's message naming it when the option is given.
    virtual void setUnit(const char* name, OptionParser* option = nullptr);
    // Prints the usage text (the option list only with a context) and
    // requests exit with the status.
    virtual void printUsage(const OptionParser* context, int status);
    // Supplemental JSON from standard input (no value), a readable file, or the
    // value itself; unreadable JSON requests exit 106.
    void parseSupplementalData(const char* value, std::istream& standardInput);

    // The exit the command line asked for, if any; the first request stands.
    std::optional<int> exitRequest() const { return m_exitStatus; }

    const std::string& programName() const { return m_programName; }
    const std::vector<OptionRecord>& optionTable() const { return m_table; }
    std::string outputFormat(const std::string& defaultFormat) const;
    int progress() const { return m_progress; }
    int maxTransferUpdates() const { return m_maxTransferUpdates; }
    // Megabits per second with two decimals unless the options chose otherwise.
    const RateUnit& rateUnit() const { return m_rateUnit; }
    int precision() const { return m_precision; }
    int progressRate() const { return m_progressRate; }
    bool listServers() const { return m_listServers; }
    std::string configUrl() const { return m_configUrl; }
    std::string caCertificate() const { return m_caCertificate; }
    // Both a bind interface and a bind address: error record, short usage and
    // an exit request with 3; the setting returned is then "none".
    BindSetting bindSettings();
    // A server id below 1 is a fatal configuration error (exit status 2).
    ServerChoice explicitServer() const;
    bool acceptGdpr() const { return m_acceptGdpr; }
    bool outputHeader() const { return m_outputHeader; }
    bool selectionDetails() const { return m_selectionDetails; }
    bool deltaPerf() const { return m_deltaPerf; }
    bool stageTimestamps() const { return m_stageTimestamps; }
    bool cpuMetrics() const { return m_cpuMetrics > 0; }
    bool listen() const { return m_listen; }
    int listenPort() const { return m_listenPort; }
    int verbosity() const { return m_verbosity; }
    int traceLevel() const { return m_traceLevel; }
    const std::optional<JsonTree>& supplementalData() const { return m_supplementalData; }
    const std::map<std::string, std::string>& overrides() const { return m_overrides; }

protected:
    void addOption(int shortLetter, unsigned int mode, const char* longName, OptionTarget target, const char* help,
                   int id);

private:
    void addMakerOptions();
    void addProductOptions();
    int requestExit(int status);
    int chooseServer(OptionParser& context);
    void setOverride(const char* value);
    void setConnectionRange(const OptionParser& context, const char* value, const char* minKey, const char* maxKey);
    void settleLogging();
    void settlePrecision();

    std::string m_programName;
    std::vector<OptionRecord> m_table;
    RateUnit m_rateUnit;
    bool m_makerSet;
    bool m_listServers;
    bool m_serverChosen;
    bool m_listen;
    const char* m_bindInterface;
    const char* m_bindAddress;
    const char* m_outputFormat;
    int m_progressRate;
    const char* m_unitText;
    const char* m_serverHost;
    int m_precision;
    int m_serverId;
    int m_traceLevel;
    int m_progress;
    int m_maxTransferUpdates;
    int m_listenPort;
    std::string m_caCertificate;
    std::string m_configUrl;
    bool m_acceptGdpr;
    bool m_outputHeader;
    bool m_selectionDetails;
    bool m_deltaPerf;
    bool m_stageTimestamps;
    int m_verbosity;
    int m_cpuMetrics;
    std::optional<JsonTree> m_supplementalData;
    std::map<std::string, std::string> m_overrides;

    boost::shared_ptr<OptionParser> m_parser; // keeps the collected arguments and copies alive
    std::optional<int> m_exitStatus;
};

// The program's one options object, named "kestrun"; made on first use and
// never destroyed, since detached threads may read it while the process exits.
Options& globalOptions();

} // namespace Avemo::Kestrun
