#pragma once
// What the configuration request says about the host it runs on.
#include <string>
#include <utility>

namespace Avemo::Kestrun {

std::string hostName();
// "system release version machine", from uname.
std::string systemDescription();
// (token, sha256 hex) of a text; the token mixes the text with its digest
// byte by byte and may hold any byte value.
std::pair<std::string, std::string> hashedIdentifier(const std::string& text);
// The SHA-256 of the MAC address of the interface that routes to the web host.
std::string deviceId();
// $HOME/.config/avemo, or "" when HOME is not set.
std::string settingsFolder();

} // namespace Avemo::Kestrun
