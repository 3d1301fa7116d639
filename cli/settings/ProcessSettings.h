#pragma once
// The process's one settings storage: the settings file in the settings
// folder, made and loaded during static initialisation, before the entry
// runs, and kept until the process ends.
#include "cli/settings/SettingsStorage.h"

#include <boost/shared_ptr.hpp>

namespace Avemo::CLI {

// A new storage on the settings folder ($HOME/.config/avemo; none without HOME).
boost::shared_ptr<SettingsStorage> settingsStorage();

// The process-wide instance.
boost::shared_ptr<SettingsStorage> processSettingsStorage();

} // namespace Avemo::CLI
