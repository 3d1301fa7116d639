#pragma once
#include "suite/BindSetting.h"

#include <string>

namespace Avemo::Http {

// Settings shared by every request of a run. It also owns libcurl's global
// initialisation, which must happen on the main thread before any request.
struct HttpRequestOptions {
    HttpRequestOptions();
    ~HttpRequestOptions();
    HttpRequestOptions(const HttpRequestOptions&) = delete;
    HttpRequestOptions& operator=(const HttpRequestOptions&) = delete;

    bool verbose = false;
    bool globalInitDone = false;
    std::string interfaceText; // "", "if!<name>" or "host!<address>"
    Avemo::BindSetting binding; // what interfaceText says, to tell why it cannot be used
    std::string caBundlePath;
};

// Sets the binding and its interface text: "if!<name>", "host!<address>" or "".
void curlBindString(HttpRequestOptions& options, const Avemo::BindSetting& bind);

// Why the CA bundle at path cannot be used, naming it ("<path> is not a
// regular file (a FIFO)"); empty when it can, or when no path is given.
std::string caBundleProblem(const std::string& path);

// Returns the first readable CA bundle of the well-known paths, or "".
std::string findCaBundle();

} // namespace Avemo::Http
