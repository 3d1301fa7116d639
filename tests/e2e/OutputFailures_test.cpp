// Output that cannot be written: the real binary in a world of its own with
// standard output on a full device, on a pipe whose reader is gone (SIGPIPE
// ignored), or closed at start. A result that went nowhere must not end with
// the status of one that went through, and the program's own output must
// never reach one of its sockets.
#include "e2e/World.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace E2e;

class OutputFailures : public NamespacedRun {};

Scenario run(const std::vector<std::string>& args)
{
    return Scenario{"", 200, document(serverList(1)), "", {""}, args, Ca::Trusted, 0, {}, {}};
}

// The line the program ends with, the cause worded as the C library words
// the error number.
std::string failureLine(int error)
{
    return std::string("[error] Output - Cannot write to standard output: ") + std::strerror(error) +
           " (OutputError)\n";
}

// The commands each connection of the test server saw, summed.
std::map<std::string, std::int64_t> commandsSeen(const Outcome& o)
{
    std::map<std::string, std::int64_t> seen;
    for (const auto& connection : o.connections(8081))
        for (const auto& [name, count] : connection.at("commands").as_object())
            seen[std::string(name)] += count.to_number<std::int64_t>();
    return seen;
}

// A full disk (/dev/full takes no byte: ENOSPC) under every writer: the run
// ends with status 74 and says why on standard error, instead of 0 and an
// empty result file.
TEST_F(OutputFailures, FullDeviceEndsWithTheCause)
{
    for (const std::string& format : AllFormats) {
        SCOPED_TRACE(format);
        const Outcome o = runWrapped(run({"-s", "11", "-f", format}), shellWrapper(R"(exec "$@" >/dev/full)"));
        EXPECT_EQ(o.run.exitStatus, 74) << o.err;
        EXPECT_NE(o.err.find(failureLine(ENOSPC)), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("Output - "), o.err.rfind("Output - ")) << "said once: " << o.err;
    }
}

// The reader of the pipe goes after ten bytes while SIGPIPE is ignored
// (EPIPE): the run ends early, at its next write, with status 74 and the
// cause, as it ends (by the signal) when SIGPIPE is not ignored. Early: the
// upload, the last stage, never starts.
TEST_F(OutputFailures, ClosedPipeEndsTheRunEarly)
{
    for (const std::string format : {"human-readable", "jsonl"}) {
        SCOPED_TRACE(format);
        const Outcome o =
            runWrapped(run({"-s", "11", "-f", format}),
                       shellWrapper(R"(trap '' PIPE; "$@" | head -c 10 >/dev/null; exit "${PIPESTATUS[0]}")"));
        EXPECT_EQ(o.run.exitStatus, 74) << o.err;
        EXPECT_NE(o.err.find(failureLine(EPIPE)), std::string::npos) << o.err;
        const auto seen = commandsSeen(o);
        EXPECT_EQ(seen.count("UPLOAD"), 0u) << o.err;
    }
}

// Started with standard output closed, the program keeps descriptor 1 for
// itself (on /dev/null), so no socket gets it: the test server sees only
// protocol commands, never a JSON line, and the run goes through.
TEST_F(OutputFailures, ClosedStandardOutputNeverReachesASocket)
{
    const Outcome o = runWrapped(run({"-s", "11", "-f", "jsonl"}), shellWrapper(R"(exec "$@" >&-)"));
    EXPECT_EQ(o.run.exitStatus, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const auto seen = commandsSeen(o);
    EXPECT_EQ(seen.count("?"), 0u) << "unknown commands reached the test server";
    EXPECT_GT(seen.count("UPLOAD"), 0u) << "the run went through to its last stage";
}

} // namespace
