#pragma once
#include <string>

namespace Avemo {

// The source binding for new sockets: none, an interface name, or a numeric
// IPv4 or IPv6 address. Shared by the command-line options and the engine
// configuration.
struct BindSetting {
    enum Mode : int { None = 0, InterfaceName = 1, Address = 2 };

    int mode = None;
    std::string value;

    bool operator==(const BindSetting&) const = default;
};

} // namespace Avemo
