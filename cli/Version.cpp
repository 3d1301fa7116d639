#include "cli/Version.h"

namespace Avemo::Kestrun {

std::string appIdentifier() { return "cli"; }
std::string versionNumber() { return "1.1.0.75"; }
std::string buildId() { return "1.810304edbd"; }
std::string commitId() { return "810304edbd"; }
std::string fullVersion() { return versionNumber() + "-" + buildId(); }
std::string versionText() { return versionNumber() + " (" + commitId() + ")"; }

} // namespace Avemo::Kestrun
