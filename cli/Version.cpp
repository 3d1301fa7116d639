#include "cli/Version.h"

#include <iostream>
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
    return systemName + "/arm-linux-musleabi" + " " + release + " " + (machine == "arm" ? "" : "arm/") + machine;
}

std::string platformText()
{
    struct utsname info {};
    if (uname(&info) != 0)
        return platformText("", "", "");
    return platformText(info.sysname, info.release, info.machine);
}

void printBanner()
{
    std::cout << "Kestrun by Avemo " << versionText() << " " << platformText() << std::endl
              << std::endl
              << "The official command line client for testing the speed and performance" << std::endl
              << "of your internet connection." << std::endl;
}

} // namespace Avemo::Kestrun
