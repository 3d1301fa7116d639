/*
 * Recognises tunnel interfaces by substring, so "utun3" or "ppp0" match; the member applies this
 * to interfaceName.
 */
#include "suite/InterfaceInfo.h"

namespace Avemo {

bool isVpnInterface(const std::string& interfaceName)
{
    for (const char* marker : {"tun", "ppp", "tap", "ipsec"})
        if (interfaceName.find(marker) != std::string::npos)
            return true;
    return false;
}

bool InterfaceInfo::isVpnInterface() const { return Avemo::isVpnInterface(interfaceName); }

} // namespace Avemo
