#pragma once
// The client's side of a measuring connection, plus the public address the
// test server reports.
#include <string>

namespace Avemo {

struct NetworkInfo {
    std::string internalIp;    // local address of the connection
    std::string interfaceName;
    std::string macAddress;
    std::string externalIp;    // empty when the server did not say

    bool operator==(const NetworkInfo&) const = default;
};

} // namespace Avemo
