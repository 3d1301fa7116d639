#pragma once
// The private world of one end-to-end run: tests/e2e/in_namespace starts the
// HTTPS configuration service and the test servers a scenario asks for in
// fresh namespaces, where the built-in service names point at 127.0.0.1, and
// runs the real kestrun binary there. Every e2e test program file uses this.
#include "common/ChildProcess.h"

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace E2e {

extern const std::string Kestrun;
extern const std::string Launcher;

// Three test servers on ports 8081..8083, named ts-one/two/three.
std::string serverList(int count = 3);

// Short stages so the whole table stays quick: 3 s per transfer, two
// connections each. extra is spliced in before "suite" (members with a
// trailing comma).
std::string document(const std::string& servers, const std::string& extra = "");

// The document of document(serverList(1)) with 500 packet-loss datagrams
// 2 ms apart: about a second of sending inside the three-second download,
// so that a loss of one datagram in 50 shows as 2 %.
std::string lossDocument();

// Every output format, and each one's name as a test's name (letters only).
extern const std::vector<std::string> AllFormats;
std::string formatTestName(const std::string& format);

enum class Ca { Trusted, Untrusted };

struct Scenario {
    std::string name;
    int configStatus;          // the HTTPS service's answer to the configuration request
    std::string configBody;    // its body ("@SIZE" pads a valid document to SIZE bytes)
    std::string fallback;      // settings.json in the working folder; empty: none
    std::vector<std::string> servers; // test servers: flags, one per port from 8081
    std::vector<std::string> args;
    Ca ca;
    int status;
    std::vector<std::string> errLines; // in this order on standard error, timestamps removed
    std::vector<std::string> outParts; // somewhere on standard output
    // Further files of the world's folder, by name relative to it, that
    // in_namespace reads (see its usage).
    std::map<std::string, std::string> files = {};
    // Further routes of the HTTPS service, by path: {"status", "body"...}.
    boost::json::object routes = {};
};

std::ostream& operator<<(std::ostream& os, const Scenario& s);

struct Outcome {
    TestSupport::RunResult run;
    std::string dir;
    std::string err; // standard error with the log lines' time stamps removed

    // The JSON records of a log file of the world's folder, one per line.
    std::vector<boost::json::object> log(const std::string& file) const;
    // The line-protocol connections a test server saw, as logged when they ended.
    std::vector<boost::json::object> connections(int port) const;
    std::int64_t total(int port, const char* key) const;
    // The "result" event of a JSON run.
    boost::json::object result() const;
    // The packets counted by the rule with this comment in the ruleset saved
    // after the run (DIR/nftables), or -1 when there is none.
    std::int64_t nftCounted(const std::string& comment) const;
};

// What pyte (a terminal emulator the project did not write), Python's
// str.splitlines() and FriBidi make of the run's standard output and error:
// "[]\n" when their text is only drawn, line by line, in the order written,
// and nothing else happens; otherwise a JSON list of what went wrong
// (tests/tools/terminal_check.py).
std::string terminalVerdict(const Outcome& o);

bool namespacesAvailable();
std::string withoutTimestamps(const std::string& text);
// The warning records of a JSON run's standard error, one per line, less
// the refusal of the server's upload figure ("...; the upload is measured by
// the client"): on a busy machine the statistics connection can start late
// or the server read behind what arrived, and the client's own figure then
// stands and says why. That judges the upload's figure, not the run.
std::string warningsBesideTheUploadFigure(const Outcome& o);

// Lays out the scenario's world in a fresh folder of o and returns the
// command line that runs kestrun inside it.
std::vector<std::string> prepareScenario(const Scenario& s, Outcome& o);
Outcome runScenario(const Scenario& s);
// Runs the scenario's kestrun behind a wrapper command of the world, made
// from the world's folder: kestrun and its arguments follow the wrapper's.
using Wrapper = std::function<std::vector<std::string>(const std::string& dir)>;
Outcome runWrapped(const Scenario& s, const Wrapper& wrapper);
// Runs the scenario under peak_rss.py: the outcome and kestrun's peak
// resident memory in KiB, as the kernel reported it to wait4.
std::pair<Outcome, long> runMeasured(const Scenario& s);
// A wrapper that runs kestrun through `bash -c script`, kestrun and its
// arguments being "$@" there and the world's folder $0.
Wrapper shellWrapper(const std::string& script);

class NamespacedRun : public ::testing::Test {
protected:
    void SetUp() override;
};

// A run whose scenario puts its servers behind a delay line (the "delay_line"
// file): skipped where no delay line can be made.
class DelayLineRun : public NamespacedRun {
protected:
    void SetUp() override;
};

// ping's round trips across the world's delay line (DIR/ping.txt), in
// milliseconds; all 0 when it gave no summary.
struct PingSummary {
    double min = 0, avg = 0, max = 0, mdev = 0;
};
PingSummary pingSummary(const Outcome& o);

} // namespace E2e
