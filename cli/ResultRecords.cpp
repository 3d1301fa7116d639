/*
 * Builds the JSON fragments of the saved result that record where the configuration and server
 * came from and the network at the start and end of the test, and tells whether the run was
 * started from a terminal.
 */
#include "cli/ResultRecords.h"

#include "suite/InterfaceInfo.h"

#include <unistd.h>

namespace Avemo::Result {

std::string initiationText()
{
    // Any one of the three streams being a terminal is enough; a run with all three redirected
    // counts as background.
    const bool terminal = isatty(STDIN_FILENO) || isatty(STDOUT_FILENO) || isatty(STDERR_FILENO);
    return terminal ? "user" : "background";
}

JsonTree ConfigLoadData::toJson() const
{
    JsonTree tree;
    // Dotted paths nest, so the three server values share one server object.
    tree.put("server.id", serverId);
    tree.put("server.selectionMethod", selectionMethod);
    tree.put("server.dns.ip", serverAddress);
    tree.put("testMethod", testMethod);
    tree.put("isp", isp);
    tree.put("configurationKey", configurationKey);
    tree.put("retrievedAt", retrievedAt);
    tree.put("download.startConns", downloadStartConnections);
    tree.put("upload.startConns", uploadStartConnections);
    tree.put("initiation", initiationText());
    return tree;
}

JsonTree StartEnd::toJson() const
{
    JsonTree tree;
    if (!network.internalIp.empty())
        tree.put("network.deviceIpAddress", network.internalIp);
    if (!network.interfaceName.empty()) {
        // The VPN flag is judged from the interface name, so it is written only when a name is
        // known.
        tree.put("connectivity.isVPN", isVpnInterface(network.interfaceName));
        tree.put("network.interface", network.interfaceName);
    }
    if (!network.macAddress.empty())
        tree.put("network.macAddress", network.macAddress);
    if (!network.externalIp.empty())
        tree.put("network.externalIpAddress", network.externalIp);
    return tree;
}

} // namespace Avemo::Result
