#pragma once
// A run's result read back from what kestrun printed, in any output format,
// as a script would read it: CSV and TSV rows through Python's csv module, the
// JSON result event, the key lines of the legacy format. What a format does
// not carry stays empty.
#include "e2e/World.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace E2e {

struct Figures {
    int serverId = -1;
    std::optional<std::string> serverName; // CSV/TSV: "sponsor - name"
    std::optional<std::string> isp;        // JSON and legacy
    double latencyMs = -1;
    double jitterMs = -1;
    std::optional<double> packetLoss;      // empty: "N/A", or no loss line or member
    double downloadBytesPerSecond = -1;    // legacy: from kbit/s
    double uploadBytesPerSecond = -1;
    std::optional<std::int64_t> downloadBytes;
    std::optional<std::int64_t> uploadBytes;
    std::optional<std::string> shareUrl;   // the "share url" column, "shareUrl:" line or "result.url"
    std::optional<int> downloadServerCount; // CSV/TSV only
    std::vector<std::string> row;           // CSV/TSV: the result row as read back
};

// Standard output parsed by Python's csv module: CSV with its defaults, TSV
// with tab as delimiter and no quoting. Fails the test when python3 does.
std::vector<std::vector<std::string>> readRows(const std::string& text, bool tabSeparated);

// The figures of a run in the given format ("json", "jsonl", "json-pretty",
// "csv", "tsv", "legacy"); the result row is the last row of CSV/TSV.
Figures readFigures(const std::string& format, const Outcome& o);

// A run whose download the test server paces. That reference slips when the
// machine is starved of CPU (the server falls behind, then catches up in a
// burst), so the run gets up to three tries to come within tolerance (a
// fraction) of the expected download; a client that measures wrongly misses
// on every one. A run that times out or fails is not tried again.
struct PacedRun {
    Outcome outcome;
    Figures figures;
    std::string misses; // the latency and download of each try that missed
};
// Runs the scenario up to three times until its download is within the
// tolerance of the server's pace and its latency below the bound: a stall of
// a busy machine can spoil one run, a client that measures wrongly spoils all.
PacedRun runPaced(const Scenario& s, const std::string& format, double downloadBytesPerSecond, double tolerance,
                  double maxLatencyMs);

// The legacy format's "key: value" lines, in order (transfer lines skipped).
std::vector<std::pair<std::string, std::string>> legacyKeyLines(const std::string& text);

// What the web peer's kernel received (plain_http_peer.py --tcp-log
// records) on the connections that carried upload POSTs, their requests'
// headers included, as the client's upload count does; count: how many
// such connections there were.
std::int64_t peerReceivedByPosts(const std::vector<boost::json::object>& connections, int* count = nullptr);

} // namespace E2e
