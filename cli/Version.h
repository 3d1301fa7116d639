#pragma once
#include <string>

namespace Avemo::Kestrun {

std::string appIdentifier();
std::string versionNumber();
std::string buildId();
std::string commitId();
std::string fullVersion();
std::string versionText();

} // namespace Avemo::Kestrun
