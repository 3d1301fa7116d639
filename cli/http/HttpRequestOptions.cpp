/*
 * Sets up libcurl's global state for the lifetime of the options object and fills the settings
 * that every request shares: an interface binding string in libcurl's "if!"/"host!" form and a CA
 * bundle path. The constructor records whether global initialisation succeeded, so the destructor
 * cleans up only then, and only when no request is still live. caBundleProblem opens a path as a
 * regular file and says why it cannot be used; findCaBundle tries fixed paths in order and returns
 * the first one with no problem.
 */
#include "cli/http/HttpRequestOptions.h"

#include "cli/http/CurlHttpRequest.h"
#include "suite/Logger.h"
#include "suite/PrintableText.h"
#include "suite/posix/RegularFile.h"

#include <cstdio>
#include <curl/curl.h>
#include <unistd.h>

namespace Avemo::Http {

HttpRequestOptions::HttpRequestOptions() { globalInitDone = curl_global_init(CURL_GLOBAL_ALL) == 0; }

HttpRequestOptions::~HttpRequestOptions()
{
    // A detached request thread may still be inside libcurl (its caller gave
    // up waiting): global clean-up would pull the library from under it.
    if (globalInitDone && CurlHttpRequest::liveRequests() == 0)
        curl_global_cleanup();
}

void curlBindString(HttpRequestOptions& options, const Avemo::BindSetting& bind)
{
    options.binding = bind;
    switch (bind.mode) {
    case Avemo::BindSetting::InterfaceName: options.interfaceText = "if!" + bind.value; break;
    case Avemo::BindSetting::Address: options.interfaceText = "host!" + bind.value; break;
    // Any other mode clears the text, so a binding set earlier does not linger.
    default: options.interfaceText.clear(); break;
    }
}

std::string caBundleProblem(const std::string& path)
{
    if (path.empty())
        return {};
    const Avemo::Posix::RegularFile file = Avemo::Posix::openRegularFile(path);
    // A failed open names the path followed by the opener's reason; on success the descriptor is
    // needed only for the check and is closed at once.
    if (file.descriptor < 0)
        return echoText(path) + " " + file.problem;
    ::close(file.descriptor);
    return {};
}

std::string findCaBundle()
{
    static const char* const paths[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                        "/usr/share/ssl/certs/ca-bundle.crt",
                                        "/usr/local/share/certs/ca-root-nss.crt", "/etc/ssl/cert.pem"};
    for (const char* path : paths)
        if (caBundleProblem(path).empty())
            return path;
    AVEMO_LOG(LogWarning, "unable to find CA certificates bundle; searched the following paths:");
    // Each path tried is listed on stderr after the warning.
    for (const char* path : paths)
        std::fprintf(stderr, "%s - NOT FOUND\n", path);
    // An empty path tells the caller that no bundle was found.
    return std::string();
}

} // namespace Avemo::Http
