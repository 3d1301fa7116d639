#pragma once
// The parts of a run's result that serialise themselves for the saved result:
// where the configuration and the server came from, and the network seen at
// the start and at the end of the test.
#include "suite/JsonSerializable.h"
#include "suite/config/NetworkInfo.h"

#include <string>

namespace Avemo::Result {

class ConfigLoadData : public JsonSerializable {
public:
    int serverId = 0;
    std::string isp;
    std::string configurationKey;
    std::string selectionMethod; // "ArgPref" for a server named on the command line
    std::string testMethod;      // "tcp" or "http"
    std::string serverAddress;   // remote address of the test connection
    std::string extra;           // kept with the record, never serialised
    int downloadStartConnections = 0;
    int uploadStartConnections = 0;
    long retrievedAt = 0;

    // Every member is written, empty texts included.
    JsonTree toJson() const override;
};

class StartEnd : public JsonSerializable {
public:
    NetworkInfo network;

    // Only what is known: an empty network gives an empty object.
    JsonTree toJson() const override;
};

// "user" when standard input, output or error is a terminal, else "background".
std::string initiationText();

} // namespace Avemo::Result
