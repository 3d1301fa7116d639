#pragma once
#include <string>

namespace Avemo {

// The local end of a connection. Two are equal when address and interface
// name are; the MAC address is not compared.
struct InterfaceInfo {
    std::string localIp;
    std::string interfaceName;
    std::string macAddress; // "%02X:%02X:%02X:%02X:%02X:%02X", or empty when unknown

    bool operator==(const InterfaceInfo& other) const
    {
        return localIp == other.localIp && interfaceName == other.interfaceName;
    }
    bool operator!=(const InterfaceInfo& other) const { return !(*this == other); }

    // True for tunnel interfaces: the name contains "tun", "ppp", "tap" or "ipsec".
    bool isVpnInterface() const;
};

bool isVpnInterface(const std::string& interfaceName);

} // namespace Avemo
