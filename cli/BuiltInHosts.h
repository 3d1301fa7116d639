#pragma once
// The web services this program talks to by default. They live under the
// reserved ".example" domain, so a build can never send its identifiers to,
// or take a configuration from, a stranger's registered domain. Tests and
// the demo map these names to loopback in a private namespace.
namespace Avemo::Kestrun {

inline constexpr const char* kConfigurationEndpoint = "https://config.kestrun.example/api/cli/config";
// Plain HTTP, as the result-saving form service has always been reached.
inline constexpr const char* kLegacyResultSavingEndpoint = "http://www.kestrun.example/api/embed/api.php";
// The host whose route names the interface behind the device identifier.
inline constexpr const char* kWebHost = "www.kestrun.example";

} // namespace Avemo::Kestrun
