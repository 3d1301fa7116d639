#include "suite/config/ServerSelectionResult.h"

namespace Avemo {

boost::property_tree::ptree ServerSelectionResult::toJson() const
{
    boost::property_tree::ptree tree;
    if (!closestServers.empty())
        tree.put("closestServerId", closestServers.front().id);
    if (!pingDetails.empty()) {
        boost::property_tree::ptree array;
        for (const PingDetails& details : pingDetails)
            array.push_back({"", details.toJson()});
        tree.add_child("closestPingDetails", array);
    }
    tree.put("elapsed", elapsed);
    tree.put("timestamp", timestamp);
    return tree;
}

} // namespace Avemo
