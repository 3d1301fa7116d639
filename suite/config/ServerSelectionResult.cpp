/*
 * Turns a selection outcome into a JSON tree: the best server's id, the measurements in their
 * order, the elapsed milliseconds and the start timestamp.
 */
#include "suite/config/ServerSelectionResult.h"

namespace Avemo {

JsonTree ServerSelectionResult::toJson() const
{
    JsonTree tree;
    if (!closestServers.empty())
        tree.put("closestServerId", closestServers.front().id);
    if (!pingDetails.empty()) {
        JsonTree array;
        for (const PingDetails& details : pingDetails)
            array.push_back({"", details.toJson()});
        tree.add_child("closestPingDetails", array);
    }
    tree.put("elapsed", elapsed);
    tree.put("timestamp", timestamp);
    return tree;
}

} // namespace Avemo
