#include "cli/settings/ProcessSettings.h"

#include "cli/HostIdentity.h"
#include "cli/settings/JSONSettingsStorage.h"

#include <boost/make_shared.hpp>

namespace Avemo::CLI {

namespace {

// Made here, during static initialisation, and never freed: nothing may find
// it gone while the process exits.
const boost::shared_ptr<SettingsStorage>* const g_storage =
    new boost::shared_ptr<SettingsStorage>(settingsStorage());

} // namespace

boost::shared_ptr<SettingsStorage> settingsStorage()
{
    return boost::make_shared<JSONSettingsStorage>(Avemo::Kestrun::settingsFolder());
}

boost::shared_ptr<SettingsStorage> processSettingsStorage() { return *g_storage; }

} // namespace Avemo::CLI
