#pragma once
// Why a stage opens a new connection: its first connections, connections
// added by scaling, or a replacement for one that failed.
#include <boost/optional.hpp>

#include <cstdint>
#include <string>

namespace Avemo {

enum class ConnectionScope : int32_t { initial = 0, scaled = 1, reconnect = 2 };

// "initial", "scaled" or "reconnect"; any value out of range names "initial".
std::string connectionScopeName(ConnectionScope scope);
// Exactly one of the three names (case-sensitive), nothing otherwise.
boost::optional<ConnectionScope> connectionScopeFromName(const std::string& name);

} // namespace Avemo
