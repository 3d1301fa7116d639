#include "suite/Url.h"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <stdexcept>

namespace Avemo {

Url Url::parse(const std::string& text, int defaultPort)
{
    // A bracketed IPv6 host is not understood: '[' is kept out of the host
    // so that such a URL does not match with "[" taken for its host.
    static const boost::regex pattern(R"(^([a-zA-Z]+):\/\/([^\/:\[]+)[:]?(\d*)((?:[^\/]*\/)+)(.*)$)");
    Url url;
    url.port = defaultPort;
    const std::string working = text.substr(0, text.find('?'));
    boost::smatch match;
    try {
        if (!boost::regex_match(working, match, pattern))
            return url;
    } catch (const std::runtime_error&) {
        // The expression gives up on texts that would take it too long
        // (a long host of digits before a missing '/'): that is no URL.
        return url;
    }
    url.scheme = match[1];
    url.host = match[2];
    url.path = match[4];
    url.file = match[5];
    if (!boost::conversion::try_lexical_convert(match.str(3), url.port))
        url.port = 80;
    // The base ends where the file part begins, not at the first place its
    // text happens to occur ("upload" in "http://upload.example.net/upload").
    if (!url.file.empty())
        url.base = text.substr(0, static_cast<size_t>(match.position(5)));
    return url;
}

bool isUrl(const std::string& text)
{
    static const boost::regex pattern("^(http|ftp)s?://");
    // "^" is the start of the text, not of any line in it.
    return boost::regex_search(text, pattern, boost::match_single_line);
}

} // namespace Avemo
