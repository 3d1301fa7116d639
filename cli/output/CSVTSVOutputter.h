#pragma once
// The run as one row of raw figures, comma-separated (every field quoted) or
// tab-separated, after an optional header row; nothing while the test runs.
// Log records go to standard error, so standard output holds only rows.
#include "cli/output/EventListener.h"

#include <string>
#include <vector>

namespace Avemo::Kestrun {

class CSVTSVOutputter : public PersistingOutputter {
public:
    CSVTSVOutputter(OutputSettings settings, bool tabSeparated);

    void onLog(int level, const std::string& file, const std::string& function, int line,
               const std::string& message) override;
    void onTestComplete(const TestResult& result) override;
    void onError(const std::string& message, const Error& error) override;
    // Always headed, whatever the options.
    void onServerList(const std::vector<ServerEntry>& servers) override;
    // Escaped for the format, ready for a row.
    std::string serverDisplayName() const override;

    bool tabSeparated() const { return m_tabSeparated; }

    // A text from outside (a server's name, a share URL) made safe for one
    // field: CSV doubles each double quote, TSV turns tabs and line breaks
    // into blanks. Either way it can neither shift a column nor split a row,
    // and other control characters become U+FFFD (printableText).
    std::string escapeField(const std::string& text) const;
    // Fields already escaped, quoted and separated, with the end of line.
    std::string row(const std::vector<std::string>& fields) const;

private:
    const bool m_tabSeparated;
};

} // namespace Avemo::Kestrun
