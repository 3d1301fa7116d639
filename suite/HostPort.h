#pragma once
#include <string>

namespace Avemo {

// "host<delimiter>port"; the default port stays when there is no port text
// or it does not convert to an int.
struct HostPort {
    std::string host;
    int port = 0;

    static HostPort parse(const std::string& text, int defaultPort, char delimiter = ':');
};

} // namespace Avemo
