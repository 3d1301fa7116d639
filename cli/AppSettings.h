#pragma once
// The application part of the configuration document.
#include <boost/property_tree/ptree_fwd.hpp>
#include <string>

namespace Avemo::Kestrun {

struct AppSettings {
    int traceLevel = 2;
    std::string customerName;
    std::string ispName;
    std::string saveTestResultUrl;
    std::string resultFormat = "form";
    std::string runId;
    int gdprAcceptTimeout = 0;
    std::string gdprMessage;
    bool productName = false; // the program runs under its own name
};

// Every field with its default; a new run id each time.
AppSettings readAppSettings(const boost::property_tree::ptree& document);

} // namespace Avemo::Kestrun
