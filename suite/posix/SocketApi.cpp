/*
 * Wraps each socket and descriptor system call in a same-named method that passes its arguments
 * through unchanged and returns the call's result, leaving errno as the call set it. Socket makes
 * most of its system calls through one shared instance of it.
 */
#include "suite/posix/SocketApi.h"

#include <cstdarg>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Avemo::Posix {

int SocketApi::connect(int fd, const sockaddr* address, socklen_t length) { return ::connect(fd, address, length); }

int SocketApi::socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }

int SocketApi::setsockopt(int fd, int level, int option, const void* value, socklen_t length)
{
    return ::setsockopt(fd, level, option, value, length);
}

int SocketApi::getsockopt(int fd, int level, int option, void* value, socklen_t* length)
{
    return ::getsockopt(fd, level, option, value, length);
}

int SocketApi::close(int fd) { return ::close(fd); }

int SocketApi::fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

ssize_t SocketApi::recv(int fd, void* buffer, size_t length, int flags) { return ::recv(fd, buffer, length, flags); }

ssize_t SocketApi::recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength)
{
    return ::recvfrom(fd, buffer, length, flags, from, fromLength);
}

ssize_t SocketApi::send(int fd, const void* buffer, size_t length, int flags)
{
    return ::send(fd, buffer, length, flags);
}

ssize_t SocketApi::sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to, socklen_t toLength)
{
    return ::sendto(fd, buffer, length, flags, to, toLength);
}

int SocketApi::getsockname(int fd, sockaddr* address, socklen_t* length) { return ::getsockname(fd, address, length); }

int SocketApi::getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                           char* service, socklen_t serviceLength, int flags)
{
    return ::getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
}

ssize_t SocketApi::recvmsg(int fd, msghdr* message, int flags) { return ::recvmsg(fd, message, flags); }

// A 0 timeout returns at once and a negative one waits without limit, which is why Socket passes
// 0, not a negative value, once its deadline has passed.
int SocketApi::poll(pollfd* fds, nfds_t count, int timeoutMillis) { return ::poll(fds, count, timeoutMillis); }

// The variadic form takes exactly one pointer argument after the request and hands it to the void*
// overload; callers must pass a pointer, as interfaceInfo does with static_cast<void*>.
int SocketApi::ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    // Unqualified here, so it resolves to the member overload taking void*, not back to this
    // variadic one.
    return ioctl(fd, request, argument);
}

int SocketApi::ioctl(int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); }

int SocketApi::shutdown(int fd, int how) { return ::shutdown(fd, how); }

// The list from getifaddrs belongs to the caller until it is given to freeifaddrs.
int SocketApi::getifaddrs(ifaddrs** list) { return ::getifaddrs(list); }

void SocketApi::freeifaddrs(ifaddrs* list) { ::freeifaddrs(list); }

} // namespace Avemo::Posix
