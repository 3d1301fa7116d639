#pragma once
#include <string>

namespace Avemo {

// The parts of a URL text. The port is 80 whenever the text names none,
// whatever the scheme; callers that need another default rely on that.
struct Url {
    std::string scheme;
    std::string host;
    std::string path; // from the first '/' after the host through the last '/'
    std::string file; // what follows the last '/', without the query
    std::string base; // the text before the file part; empty when the file is
    int port = 0;

    // A text that does not match keeps every part empty and the default port.
    static Url parse(const std::string& text, int defaultPort);
};

// True when the text begins with "http://", "https://", "ftp://" or "ftps://".
bool isUrl(const std::string& text);

} // namespace Avemo
