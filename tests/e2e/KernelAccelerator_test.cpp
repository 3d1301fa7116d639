// The real program with and without something at /dev/kestrun in its
// world's private /dev. No accelerator module exists here: a plain file in
// its place answers no device request, which the client reports and then
// measures over its own sockets as usual. Every suite probes the device when
// it is made: with automatic selection, each candidate's latency suite too.
#include "e2e/World.h"

#include <gtest/gtest.h>

namespace {

using namespace E2e;

struct DeviceCase {
    std::string name;
    std::map<std::string, std::string> files;
    int servers;      // candidates in the server list; one is named with -s
    size_t warnings;  // one per suite made: per candidate measured, and the test's own
};

std::ostream& operator<<(std::ostream& os, const DeviceCase& c) { return os << c.name; }

class AcceleratorDevice : public NamespacedRun, public ::testing::WithParamInterface<DeviceCase> {};

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST_P(AcceleratorDevice, TheRunMeasuresOverItsOwnSockets)
{
    const DeviceCase& c = GetParam();
    std::vector<std::string> args{"-f", "json", "-v", "-v"};
    if (c.servers == 1)
        args.insert(args.begin(), {"-s", "11"});
    Scenario s{c.name, 200, document(serverList(c.servers)), "", std::vector<std::string>(c.servers, ""), args,
               Ca::Trusted, 0, {}, {}};
    s.files = c.files;
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    // Log records reach standard error as JSON events in this format.
    const std::string warning = R"("message":"Failed to query kernel module api level (-1): )"
                                R"(Inappropriate ioctl for device","level":"warning")";
    EXPECT_EQ(occurrences(o.err, warning), c.warnings) << o.err;
    EXPECT_EQ(o.err.find("Detected kernel accelerator module."), std::string::npos) << o.err;
    EXPECT_GT(o.result().at("download").at("bytes").to_number<std::int64_t>(), 0);
    const int port = o.result().at("server").at("port").to_number<int>();
    EXPECT_GT(o.total(port, "downloadBytes"), 0) << "the payload came over the client's own socket";
    EXPECT_GT(o.total(port, "uploadBytes"), 0);
}

INSTANTIATE_TEST_SUITE_P(KernelAccelerator, AcceleratorDevice,
                         ::testing::Values(DeviceCase{"NoDevice", {}, 1, 0},
                                           DeviceCase{"PlainFileInPlaceOfTheDevice", {{"dev/kestrun", ""}}, 1, 1},
                                           DeviceCase{"ProbedOncePerSuiteWithSelection", {{"dev/kestrun", ""}}, 3, 4}),
                         [](const auto& info) { return info.param.name; });

} // namespace
