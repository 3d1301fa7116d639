#pragma once
// One candidate test server of the configuration's server list: how to reach
// it and what the configuration service says about it. A plain value.
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>

namespace Avemo {

struct ServerEntry {
    static constexpr uint16_t DefaultPort = 8080;

    bool ipv6Disabled = false;     // resolve to IPv4 addresses only
    uint8_t networkTimeout = 3;    // seconds, when the addresses are probed
    uint8_t maxAddressAttempts = 3;
    uint16_t port = DefaultPort;   // the line protocol's TCP port
    uint32_t verifyAddresses = 1;  // non-zero: probe each address until one opens
    int32_t id = -1;               // -1 when the document gives none
    std::string url;               // non-empty: the server is tested over plain HTTP
    std::string host;
    std::string name;
    std::string sponsor;
    std::string country;
    int32_t rank = 0;
    float lat = 0;
    float lon = 0;
    bool sponsored = false;
    int64_t adjustment = 0;        // milliseconds added to the measured latency when ranking

    ServerEntry() = default;
    ServerEntry(std::string url, std::string host, uint16_t port);
    ServerEntry(int32_t id, std::string url, std::string host, uint16_t port);

    // Sets of entries are ordered by id.
    bool operator<(const ServerEntry& other) const { return id < other.id; }
};

// Builds one entry from one element of the "servers" array. Never fails: a
// missing or unreadable value takes its default, an unusable port gives 8080.
ServerEntry parseServerEntry(const boost::property_tree::ptree& element, bool ipv6Disabled);

} // namespace Avemo
