#include "suite/config/ServerEntry.h"

#include "suite/HostPort.h"
#include "suite/config/GetOrDefault.h"

namespace Avemo {

ServerEntry::ServerEntry(std::string url, std::string host, uint16_t port)
    : port(port), url(std::move(url)), host(std::move(host))
{
}

ServerEntry::ServerEntry(int32_t id, std::string url, std::string host, uint16_t port)
    : ServerEntry(std::move(url), std::move(host), port)
{
    this->id = id;
}

namespace {

// A port that does not name a TCP port would silently wrap to its low 16
// bits and send the test to some other service: use the default instead.
uint16_t usablePort(int64_t port)
{
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : ServerEntry::DefaultPort;
}

} // namespace

ServerEntry parseServerEntry(const boost::property_tree::ptree& element, bool ipv6Disabled)
{
    const ConfigSection node(element);
    ServerEntry entry;
    entry.ipv6Disabled = ipv6Disabled;
    entry.id = getOrDefault("id", node, int32_t{-1});
    entry.url = getOrDefault("url", node, "");
    entry.name = getOrDefault("name", node, "");
    entry.sponsor = getOrDefault("sponsor", node, "");
    entry.country = getOrDefault("country", node, "");
    entry.rank = getOrDefault("rank", node, int32_t{0});
    entry.lat = getOrDefault("lat", node, 0.0f);
    entry.lon = getOrDefault("lon", node, 0.0f);
    entry.sponsored = getOrDefault("sponsored", node, false);
    entry.adjustment = getOrDefault("adjustment", node, int32_t{0});

    if (element.get_child_optional("host")) {
        const HostPort address = HostPort::parse(getOrDefault("host", node, ""), ServerEntry::DefaultPort, ':');
        entry.host = address.host;
        entry.port = usablePort(address.port);
        // An IPv6 address written without a port ("fd00::2" or "[fd00::2]")
        // takes it from "port", as "hostname" does: its colons leave no room
        // for one. A name without a port keeps 8080.
        if (!address.portWritten && address.host.find(':') != std::string::npos)
            entry.port = usablePort(getOrDefault("port", node, int64_t{ServerEntry::DefaultPort}));
    } else {
        entry.host = getOrDefault("hostname", node, "");
        entry.port = usablePort(getOrDefault("port", node, int64_t{ServerEntry::DefaultPort}));
    }
    return entry;
}

} // namespace Avemo
