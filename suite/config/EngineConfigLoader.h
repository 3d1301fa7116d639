#pragma once
// Reads the engine part of a configuration document (JSON) into a run's
// EngineConfiguration: the engine, dynamic, loaded-latency and
// server-selection settings, the latency, packet-loss, upload and download
// stages, and the "servers" list. Every value has a default; only "servers"
// must be present.
#include "suite/config/EngineConfiguration.h"
#include "suite/config/GetOrDefault.h"
#include "suite/config/Stage.h"

#include <string>

namespace Avemo {

// Applies the document and returns the loaded flag. Never throws and never
// ends the process: an empty text, invalid JSON, a missing "servers" key (or
// a "servers" that is a single value, not a list) or an invalid
// "connectionStrategies" member returns false, logs the warning "Engine
// config json parsing failed." with the reason, and leaves the Config::Suite
// part as it was. When failure is given it receives the reason, in words for
// the user (what is missing, or what is wrong with it).
bool parseEngineConfig(EngineConfiguration& configuration, const std::string& text, std::string* failure = nullptr);

// Replaces the stage's strategy of every scope the object names. Throws
// std::logic_error with the reason on an invalid member.
void parseConnectionStrategies(Config::Stage& stage, ConfigSection strategies);

// Sets or clears one bit per boolean key; other keys leave their bit alone.
void parseTransferFlags(Config::Stage& stage, ConfigSection flags);

} // namespace Avemo
