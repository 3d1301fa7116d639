/*
 * Parses "host<delimiter>port" text into a HostPort and writes a host and port back in a form
 * parse reads. With a colon delimiter, parse tries the bracketed form first, then keeps a bare
 * IPv6 address or an unclosed bracket whole, and only then splits at the delimiter. readPort marks
 * that a port text was seen and replaces the default port only when the text converts.
 */
#include "suite/HostPort.h"

#include <arpa/inet.h>
#include <boost/lexical_cast.hpp>
#include <netinet/in.h>
#include <sstream>

namespace Avemo {

namespace {

bool isIpv6Address(const std::string& text)
{
    in6_addr address;
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

void readPort(const std::string& portText, HostPort& result)
{
    // Set before the conversion, so "host:abc" has portWritten true while port keeps the default.
    result.portWritten = true;
    int port = 0;
    if (boost::conversion::try_lexical_convert(portText, port))
        result.port = port;
}

} // namespace

HostPort HostPort::parse(const std::string& text, int defaultPort, char delimiter)
{
    HostPort result;
    result.port = defaultPort;
    if (delimiter == ':') {
        const size_t close = text.find(']');
        if (!text.empty() && text.front() == '[' && close != std::string::npos) {
            // For "[::1]:8080" close is 4, so host is "::1" and rest is "8080".
            result.host = text.substr(1, close - 1);
            if (close + 1 < text.size() && text[close + 1] == ':') {
                const std::string rest = text.substr(close + 2);
                // The port text ends at the next colon, so "[::1]:80:x" reads port 80.
                readPort(rest.substr(0, rest.find(':')), result);
            }
            return result;
        }
        // An opening bracket without its closing one is no host:port at all:
        // kept whole, so that the failure to reach it names all of it.
        if (isIpv6Address(text) || (!text.empty() && text.front() == '[')) {
            result.host = text;
            return result;
        }
    }
    std::istringstream in(text);
    std::string portText;
    // Only the first two fields count: "example:80:extra" gives host "example" and port 80, while
    // empty text leaves host empty and the default port.
    if (std::getline(in, result.host, delimiter) && std::getline(in, portText, delimiter))
        readPort(portText, result);
    return result;
}

std::string HostPort::text(const std::string& host, int port)
{
    // Any colon marks an IPv6 address, so "::1" with 80 gives "[::1]:80".
    const bool bracketed = host.find(':') != std::string::npos;
    return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace Avemo
