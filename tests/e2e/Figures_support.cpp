/*
 * Turns what kestrun printed into Figures for each output format, and supports the paced retry and
 * the upload count on the web peer's side. readFigures picks the reader by format. CSV and TSV go
 * through readRows, which pipes the text to python3 and parses the JSON list of rows it prints;
 * fromRow then takes the last row. Legacy output goes through legacyKeyLines and fromLegacy. Every
 * other format reads the Outcome's JSON result event with fromJson. runPaced reruns a scenario
 * through readFigures, and peerReceivedByPosts sums the peer's per-connection records.
 */
#include "e2e/Figures.h"

#include "common/ChildProcess.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <sstream>

namespace E2e {

namespace {

// newline='' keeps line breaks inside quoted fields exactly as printed.
const char* const ReadRowsScript = R"(
import csv, io, json, sys
stream = io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline='')
if sys.argv[1] == 'tsv':
    rows = csv.reader(stream, delimiter='\t', quoting=csv.QUOTE_NONE)
else:
    rows = csv.reader(stream)
json.dump(list(rows), sys.stdout)
)";

double number(const boost::json::value& v) { return v.to_number<double>(); }

void fromJson(const boost::json::object& r, Figures& f)
{
    f.serverId = static_cast<int>(r.at("server").at("id").to_number<std::int64_t>());
    // An ISP that is not a JSON string is kept as its serialized text, so a number 42 reads as
    // "42".
    if (const auto* isp = r.if_contains("isp"))
        f.isp = isp->is_string() ? std::string(isp->as_string()) : boost::json::serialize(*isp);
    f.latencyMs = number(r.at("ping").at("latency"));
    f.jitterMs = number(r.at("ping").at("jitter"));
    // With no packetLoss member, packetLoss stays empty.
    if (const auto* loss = r.if_contains("packetLoss"))
        f.packetLoss = number(*loss);
    f.downloadBytesPerSecond = number(r.at("download").at("bandwidth"));
    f.uploadBytesPerSecond = number(r.at("upload").at("bandwidth"));
    f.downloadBytes = r.at("download").at("bytes").to_number<std::int64_t>();
    f.uploadBytes = r.at("upload").at("bytes").to_number<std::int64_t>();
    // "result" must be present and an object, or as_object throws; only its url is optional.
    if (const auto* url = r.at("result").as_object().if_contains("url"))
        f.shareUrl = std::string(url->as_string());
}

void fromRow(const std::vector<std::string>& row, Figures& f)
{
    f.row = row;
    // A row of any other length fails the test and leaves every figure at its default, though the
    // row itself is kept for the failure message.
    EXPECT_EQ(row.size(), 11u) << "the result row has eleven fields";
    if (row.size() != 11)
        return;
    f.serverName = row[0];
    f.serverId = std::stoi(row[1]);
    f.latencyMs = std::stod(row[2]);
    f.jitterMs = std::stod(row[3]);
    if (row[4] != "N/A")
        f.packetLoss = std::stod(row[4]);
    f.downloadBytesPerSecond = std::stod(row[5]);
    f.uploadBytesPerSecond = std::stod(row[6]);
    f.downloadBytes = std::stoll(row[7]);
    f.uploadBytes = std::stoll(row[8]);
    f.shareUrl = row[9];
    f.downloadServerCount = std::stoi(row[10]);
}

void fromLegacy(const std::string& text, Figures& f)
{
    for (const auto& [key, value] : legacyKeyLines(text)) {
        // Download and upload arrive in kbit/s, and the factor 125 turns them into bytes per
        // second: 200000 kbit/s becomes 25,000,000 B/s. Unknown keys are ignored, and a repeated
        // key keeps its last value.
        if (key == "serverid")
            f.serverId = std::stoi(value);
        else if (key == "isp")
            f.isp = value;
        else if (key == "latency")
            f.latencyMs = std::stod(value);
        else if (key == "jitter")
            f.jitterMs = std::stod(value);
        else if (key == "download")
            f.downloadBytesPerSecond = std::stod(value) * 125.0;
        else if (key == "upload")
            f.uploadBytesPerSecond = std::stod(value) * 125.0;
        else if (key == "shareUrl")
            f.shareUrl = value;
        else if (key == "packet loss")
            f.packetLoss = std::stod(value); // "1.50%": the number before the sign
    }
}

} // namespace

std::vector<std::vector<std::string>> readRows(const std::string& text, bool tabSeparated)
{
    // The text goes to python3 on standard input, with a limit of 30 s.
    const TestSupport::RunResult r =
        TestSupport::runProgram({"python3", "-c", ReadRowsScript, tabSeparated ? "tsv" : "csv"}, 30000, text);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::vector<std::string>> rows;
    // A failed parse yields no rows, which readFigures then reports as "no row".
    if (r.exitStatus != 0)
        return rows;
    const boost::json::value parsed = boost::json::parse(r.out);
    for (const auto& row : parsed.as_array()) {
        std::vector<std::string> fields;
        for (const auto& field : row.as_array())
            fields.emplace_back(field.as_string());
        rows.push_back(fields);
    }
    return rows;
}

std::vector<std::pair<std::string, std::string>> legacyKeyLines(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The line splits at its first ": ", so a value may hold more colons, as a URL does; lines
        // without one, such as transfer lines, are dropped.
        const auto colon = line.find(": ");
        if (colon != std::string::npos)
            found.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return found;
}

Figures readFigures(const std::string& format, const Outcome& o)
{
    Figures f;
    // The last row is taken, so a header row printed before it is skipped.
    if (format == "csv" || format == "tsv") {
        const auto rows = readRows(o.run.out, format == "tsv");
        EXPECT_FALSE(rows.empty()) << "no row:\n" << o.run.out;
        if (!rows.empty())
            fromRow(rows.back(), f);
    } else if (format == "legacy") {
        fromLegacy(o.run.out, f);
    } else {
        fromJson(o.result(), f);
    }
    return f;
}

PacedRun runPaced(const Scenario& s, const std::string& format, double downloadBytesPerSecond, double tolerance,
                  double maxLatencyMs)
{
    PacedRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run.outcome = runScenario(s);
        // A failed or timed-out try is returned at once. Its figures are those of the try before
        // it, or defaults on the first try.
        if (run.outcome.run.timedOut || run.outcome.run.exitStatus != 0)
            return run;
        run.figures = readFigures(format, run.outcome);
        // With 25e6 B/s and a tolerance of 0.05, a download between 23.75e6 and 26.25e6 passes;
        // the latency must be strictly below the bound.
        if (std::abs(run.figures.downloadBytesPerSecond - downloadBytesPerSecond) <= downloadBytesPerSecond * tolerance &&
            run.figures.latencyMs < maxLatencyMs)
            return run;
        // After a third miss the loop ends and the last try is returned, with every miss listed.
        run.misses += " " + std::to_string(run.figures.latencyMs) + " ms/" +
                      std::to_string(run.figures.downloadBytesPerSecond) + " B/s";
    }
    return run;
}

std::int64_t peerReceivedByPosts(const std::vector<boost::json::object>& connections, int* count)
{
    std::int64_t received = 0;
    int posts = 0;
    for (const auto& connection : connections) {
        const auto& requests = connection.at("requests").as_array();
        // A connection counts only if one of its requests is exactly "POST /kestrun/upload"; its
        // whole bytes_received is then added, including any other requests it carried.
        if (std::find(requests.begin(), requests.end(), boost::json::value("POST /kestrun/upload")) ==
            requests.end())
            continue;
        received += connection.at("bytes_received").to_number<std::int64_t>();
        ++posts;
    }
    if (count)
        *count = posts;
    return received;
}

} // namespace E2e
