/*
 * Supplies fixed build identifiers, a platform text built from uname, and the banner printed to
 * standard output.
 */
#include "cli/Version.h"

#include "cli/output/StandardOutput.h"

#include <sys/utsname.h>

namespace Avemo::Kestrun {

std::string appIdentifier() { return "cli"; }
std::string versionNumber() { return "1.1.0.75"; }
std::string buildId() { return "1.810304edbd"; }
std::string commitId() { return "810304edbd"; }
std::string fullVersion() { return versionNumber() + "-" + buildId(); }
std::string versionText() { return versionNumber() + " (" + commitId() + ")"; }

std::string platformText(const std::string& systemName, const std::string& release, const std::string& machine)
{
    // The fixed target suffix follows the system name. The machine gets an "arm/" prefix unless it
    // is exactly "arm": "Linux", "5.4", "armv7l" gives "Linux/arm-linux-musleabi 5.4 arm/armv7l".
    return systemName + "/arm-linux-musleabi" + " " + release + " " + (machine == "arm" ? "" : "arm/") + machine;
}

std::string platformText()
{
    struct utsname info {};
    // If uname fails, all three fields are empty, so only the target suffix and spaces remain.
    if (uname(&info) != 0)
        return platformText("", "", "");
    return platformText(info.sysname, info.release, info.machine);
}

void printBanner()
{
    // The version and platform line comes first, then a blank line and the two-line description.
    writeStandardOutput("Kestrun by Avemo " + versionText() + " " + platformText() +
                        "\n\nThe official command line client for testing the speed and performance\n"
                        "of your internet connection.\n");
}

} // namespace Avemo::Kestrun
