/*
 * Gathers what identifies this host: its name, a uname description, an identifier mixed with its
 * SHA-256 digest, a hashed MAC address and the per-user settings folder.
 */
#include "cli/HostIdentity.h"

#include "cli/BuiltInHosts.h"
#include "suite/SocketFactory.h"
#include "suite/Sha256.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/format.hpp>
#include <cstdio>
#include <cstdlib>
#include <sys/utsname.h>
#include <unistd.h>

namespace Avemo::Kestrun {

std::string hostName()
{
    char buf[256] = {};
    // The buffer starts zeroed and one byte is kept back, so even a truncated name stays
    // terminated.
    if (gethostname(buf, sizeof buf - 1) != 0)
        return std::string();
    return std::string(buf);
}

std::string systemDescription()
{
    utsname u{};
    if (uname(&u) == 0)
        return (boost::format("%s %s %s %s") % u.sysname % u.release % u.version % u.machine).str();
    // Runs only when uname fails; the command's output is read whole and trimmed.
    FILE* pipe = popen("uname -srvpm", "r");
    if (!pipe)
        return std::string();
    std::string out;
    char chunk[128];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    pclose(pipe);
    boost::trim(out);
    return out;
}

std::pair<std::string, std::string> hashedIdentifier(const std::string& text)
{
    const std::string hex = sha256Hex(text);
    std::string token;
    token.reserve(text.size());
    unsigned char x = 0;
    // x carries over between bytes, so each token byte depends on every earlier text and digest
    // byte; past the digest's length only the text mixes in.
    for (size_t i = 0; i < text.size(); ++i) {
        if (i < hex.size())
            x ^= static_cast<unsigned char>(hex[i]);
        x ^= static_cast<unsigned char>(text[i]);
        token += static_cast<char>(x);
    }
    return {token, hex};
}

std::string deviceId()
{
    SocketFactory factory;
    return sha256Hex(factory.interfaceInfoFor(kWebHost, 9).macAddress);
}

std::string settingsFolder()
{
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset.
    if (!home || !*home)
        return std::string();
    return (boost::filesystem::path(home) / ".config" / "avemo").string();
}

} // namespace Avemo::Kestrun
