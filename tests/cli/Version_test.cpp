/*
 * Checks that platformText joins system name, a fixed arm musl target, release and machine,
 * writing arm/ before any machine other than arm.
 */
#include "cli/Version.h"

#include <gtest/gtest.h>

namespace {

TEST(Version, PlatformTextNamesTheMachineUnderArm)
{
    using Avemo::Kestrun::platformText;
    EXPECT_EQ(platformText("Linux", "6.1.0", "armv7l"), "Linux/arm-linux-musleabi 6.1.0 arm/armv7l");
    EXPECT_EQ(platformText("Linux", "6.1.0", "arm"), "Linux/arm-linux-musleabi 6.1.0 arm");
    EXPECT_EQ(platformText("", "", ""), "/arm-linux-musleabi  arm/"); // what a failed uname gives
}

} // namespace
