/*
 * Binds a socket to a configured source before it is used, either a numeric address or an
 * interface by name. An address is parsed and bound directly; an interface is tried with
 * SO_BINDTODEVICE first, and when that is refused, the interface's IPv4 address is looked up
 * through a probe socket and bound instead. Failures are reworded so that their message names the
 * interface or address. sourceBindingProblem runs the same path on a short-lived datagram socket
 * to report a problem in advance.
 */
#include "suite/posix/SourceBinding.h"

#include "suite/PrintableText.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace Avemo::Posix {

namespace {

const char* const InvalidAddress = "Invalid bind address: ";

Outcome<int> bindToAddress(int fd, const std::string& text)
{
    sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length;
    int parsed;
    if (text.find(':') != std::string::npos) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        address->sin6_family = AF_INET6;
        parsed = inet_pton(AF_INET6, text.c_str(), &address->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        address->sin_family = AF_INET;
        parsed = inet_pton(AF_INET, text.c_str(), &address->sin_addr);
        length = sizeof(sockaddr_in);
    }
    // inet_pton answers 0 for text that is not an address and sets no errno.
    if (parsed == 0)
        return Outcome<int>::failure(Error(25, EINVAL, std::string(InvalidAddress) + echoText(text)));
    if (parsed < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
        return Outcome<int>::failure(Error::fromLastErrno());
    return Outcome<int>::success(0);
}

// The system's reason with what it was about, so that the user reads which
// interface or address could not be used.
Outcome<int> failureFor(const BindSetting& binding, const Error& error)
{
    // An invalid-address failure already names the value, so it passes through unchanged rather
    // than gaining a second prefix.
    if (error.message() == std::string(InvalidAddress) + echoText(binding.value))
        return Outcome<int>::failure(error);
    const char* what = binding.mode == BindSetting::InterfaceName ? "interface " : "address ";
    return Outcome<int>::failure(
        Error(error.code(), error.subcode(), what + echoText(binding.value) + ": " + error.message()));
}

Outcome<int> bindToSource(SocketApi& api, int fd, const BindSetting& binding)
{
    const std::string& value = binding.value;
    if (binding.mode == BindSetting::Address)
        return bindToAddress(fd, value);

    if (api.setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, value.c_str(), static_cast<socklen_t>(value.size())) == 0)
        return Outcome<int>::success(0);
    // The interface name is copied into ifr_name below, which needs room for its terminating zero,
    // so a name this long cannot be looked up and the setsockopt errno is reported instead.
    if (value.size() >= IFNAMSIZ)
        return Outcome<int>::failure(Error::fromLastErrno());

    // Binding to the device was refused: bind to its IPv4 address instead.
    const int probe = api.socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0)
        return Outcome<int>::failure(Error::fromLastErrno());
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::memcpy(request.ifr_name, value.data(), value.size());
    request.ifr_addr.sa_family = AF_INET;
    const int rc = api.ioctl(probe, SIOCGIFADDR, static_cast<void*>(&request));
    // Saved before close, because close may change errno.
    const int ioctlErrno = errno;
    api.close(probe);
    if (rc != 0)
        return Outcome<int>::failure(Error::fromErrno(ioctlErrno));
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
        return Outcome<int>::failure(Error::fromLastErrno());
    // The text is parsed again by bindToAddress; it has no colon, so it takes the IPv4 branch.
    return bindToAddress(fd, text);
}

} // namespace

Outcome<int> bindSocketSource(SocketApi& api, int fd, const BindSetting& binding)
{
    // An empty value or any other mode means nothing is to be bound, which counts as success.
    if (binding.value.empty() ||
        (binding.mode != BindSetting::Address && binding.mode != BindSetting::InterfaceName))
        return Outcome<int>::success(0);
    const Outcome<int> bound = bindToSource(api, fd, binding);
    return bound.ok ? bound : failureFor(binding, bound.error);
}

std::string sourceBindingProblem(const BindSetting& binding)
{
    SocketApi api;
    // The family follows the same colon rule as bindToAddress, so an IPv6 address gets an IPv6
    // socket that can take it; interface bindings use IPv4.
    const bool ipv6 = binding.mode == BindSetting::Address && binding.value.find(':') != std::string::npos;
    const int fd = api.socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    // When no socket can be made, no problem is reported.
    if (fd < 0)
        return std::string();
    const Outcome<int> bound = bindSocketSource(api, fd, binding);
    api.close(fd);
    return bound.ok ? std::string() : bound.error.message();
}

} // namespace Avemo::Posix
