/*
 * Converts connection scopes to and from their names.
 */
#include "suite/config/ConnectionScope.h"

namespace Avemo {

std::string connectionScopeName(ConnectionScope scope)
{
    switch (scope) {
    case ConnectionScope::scaled: return "scaled";
    case ConnectionScope::reconnect: return "reconnect";
    default: return "initial";
    }
}

boost::optional<ConnectionScope> connectionScopeFromName(const std::string& name)
{
    // Tries the three scopes against the name function, so the names are written in one place
    // only.
    for (ConnectionScope scope : {ConnectionScope::initial, ConnectionScope::scaled, ConnectionScope::reconnect})
        if (name == connectionScopeName(scope))
            return scope;
    return boost::none;
}

} // namespace Avemo
