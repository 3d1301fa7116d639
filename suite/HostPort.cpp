#include "suite/HostPort.h"

#include <boost/lexical_cast.hpp>
#include <sstream>

namespace Avemo {

HostPort HostPort::parse(const std::string& text, int defaultPort, char delimiter)
{
    HostPort result;
    result.port = defaultPort;
    std::istringstream in(text);
    std::string portText;
    if (std::getline(in, result.host, delimiter) && std::getline(in, portText, delimiter)) {
        int port = 0;
        if (boost::conversion::try_lexical_convert(portText, port))
            result.port = port;
    }
    return result;
}

} // namespace Avemo
