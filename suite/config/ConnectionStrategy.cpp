/*
 * The default map points all three scopes at one shared single-server description.
 */
#include "suite/config/ConnectionStrategy.h"

namespace Avemo::Config {

ConnectionStrategyMap defaultConnectionStrategies()
{
    const auto single = boost::make_shared<SingleServerConnectionStrategy>();
    return {{ConnectionScope::initial, single}, {ConnectionScope::scaled, single}, {ConnectionScope::reconnect, single}};
}

} // namespace Avemo::Config
