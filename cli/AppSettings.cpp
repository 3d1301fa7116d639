/*
 * Builds the application settings from the document's "app" keys, each one falling back to its
 * default when absent; the run id is never read from the document but newly generated on every
 * call, so two reads of one document differ in it.
 */
#include "cli/AppSettings.h"

#include "cli/BuiltInHosts.h"
#include "suite/Uuid.h"
#include "suite/config/GetOrDefault.h"

#include <boost/property_tree/ptree.hpp>

namespace Avemo::Kestrun {

AppSettings readAppSettings(const boost::property_tree::ptree& document)
{
    const ConfigSection root(document);
    AppSettings s;
    s.traceLevel = getOrDefault("app.traceLevel", root, int32_t{2});
    s.customerName = getOrDefault("app.customerName", root, "");
    s.ispName = getOrDefault("app.ispName", root, "");
    s.saveTestResultUrl = getOrDefault("app.saveTestResultUrl", root, kLegacyResultSavingEndpoint);
    s.resultFormat = getOrDefault("app.resultFormat", root, "form");
    s.runId = generateUuid();
    s.gdprAcceptTimeout = getOrDefault("app.gdpr.acceptTimeout", root, int32_t{0});
    s.gdprMessage = getOrDefault("app.gdpr.message", root, "");
    return s;
}

} // namespace Avemo::Kestrun
