#pragma once
#include <string>

namespace Avemo::Kestrun {

// The fixed platform text that the user agent carries and the saved result
// reports: always these 64 characters, whatever the host.
inline constexpr const char* kUserAgentPlatform = "GenericUserAgentGenericUserAgentGenericUserAgentGenericUserAgent";

std::string appIdentifier();
std::string versionNumber();
std::string buildId();
std::string commitId();
std::string fullVersion();
std::string versionText();

// The platform part of the banner, from the host's system information.
std::string platformText();
std::string platformText(const std::string& systemName, const std::string& release, const std::string& machine);

// The version banner on standard output: four lines.
void printBanner();

} // namespace Avemo::Kestrun
