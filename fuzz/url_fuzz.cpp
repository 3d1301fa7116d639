// Feeds arbitrary text to the URL, host:port and latency-method parsers and
// the letter rotation: they take text from the configuration document and
// the command line, so they must never crash, and their parts must stay
// consistent with the input whatever it is.
#include "suite/HostPort.h"
#include "suite/LatencyMethod.h"
#include "suite/LetterRotation.h"
#include "suite/Url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Avemo::Url url = Avemo::Url::parse(text, 4321);
    // The base is the input up to the file part, and the file follows it.
    if (text.compare(0, url.base.size(), url.base) != 0)
        std::abort();
    if (!url.file.empty() && text.compare(url.base.size(), url.file.size(), url.file) != 0)
        std::abort();
    if (url.scheme.empty() && url.port != 4321)
        std::abort();
    Avemo::isUrl(text);

    const Avemo::HostPort hostPort = Avemo::HostPort::parse(text, 8080, ':');
    if (hostPort.host.size() > text.size())
        std::abort();
    // Written back as host:port (an IPv6 address in brackets), a host
    // without brackets of its own reads the same.
    if (hostPort.host.find_first_of("[]") == std::string::npos) {
        const Avemo::HostPort again =
            Avemo::HostPort::parse(Avemo::HostPort::text(hostPort.host, hostPort.port), 1, ':');
        if (again.host != hostPort.host || again.port != hostPort.port)
            std::abort();
    }

    std::string method = text;
    const int parsed = Avemo::parseLatencyMethod(method);
    if (parsed < 0 || parsed > 3)
        std::abort();

    const int k = size ? data[0] % 26 : 0;
    std::string rotated = text;
    Avemo::rotateLettersInString(rotated, k);
    Avemo::unrotateLettersInString(rotated, k);
    if (rotated != text)
        std::abort();
    return 0;
}
