// The real program with and without something at /dev/kestrun in its
// world's private /dev. No accelerator module exists here: a plain file in
// its place answers no device request, which the client reports and then
// measures over its own sockets as usual.
#include "e2e/World.h"

#include <gtest/gtest.h>

namespace {

using namespace E2e;

struct DeviceCase {
    std::string name;
    std::map<std::string, std::string> files;
    bool warned;
};

std::ostream& operator<<(std::ostream& os, const DeviceCase& c) { return os << c.name; }

class AcceleratorDevice : public NamespacedRun, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(AcceleratorDevice, TheRunMeasuresOverItsOwnSockets)
{
    const DeviceCase& c = GetParam();
    Scenario s{c.name, 200, document(serverList(1)), "", {""}, {"-s", "11", "-f", "json", "-v", "-v"},
               Ca::Trusted, 0, {}, {}};
    s.files = c.files;
    const Outcome o = runScenario(s);
    ASSERT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, 0) << o.run.err << o.run.out;
    // Log records reach standard error as JSON events in this format.
    const std::string warning = R"("message":"Failed to query kernel module api level (-1): )"
                                R"(Inappropriate ioctl for device","level":"warning")";
    EXPECT_EQ(o.err.find(warning) != std::string::npos, c.warned) << o.err;
    EXPECT_EQ(o.err.find("Detected kernel accelerator module."), std::string::npos) << o.err;
    EXPECT_GT(o.result().at("download").at("bytes").to_number<std::int64_t>(), 0);
    EXPECT_GT(o.total(8081, "downloadBytes"), 0) << "the payload came over the client's own socket";
    EXPECT_GT(o.total(8081, "uploadBytes"), 0);
}

INSTANTIATE_TEST_SUITE_P(KernelAccelerator, AcceleratorDevice,
                         ::testing::Values(DeviceCase{"NoDevice", {}, false},
                                           DeviceCase{"PlainFileInPlaceOfTheDevice", {{"dev/kestrun", ""}}, true}),
                         [](const auto& info) { return info.param.name; });

} // namespace
