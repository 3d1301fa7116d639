#pragma once
#include <string>

namespace Avemo {

// "host<delimiter>port"; the default port stays when there is no port text
// or it does not convert to an int. With ':' as the delimiter an IPv6
// address, whose own colons would split it, is written "[address]:port"
// (or "[address]") or given bare without a port; either way host is the
// address without brackets.
struct HostPort {
    std::string host;
    int port = 0;
    // A port text followed the host (whether or not it converted).
    bool portWritten = false;

    static HostPort parse(const std::string& text, int defaultPort, char delimiter = ':');
    // "host:port", an IPv6 address in brackets: the form parse reads back.
    static std::string text(const std::string& host, int port);
};

} // namespace Avemo
