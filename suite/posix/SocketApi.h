#pragma once
// The one seam between the sockets and the system library: every call on a
// socket descriptor goes through this table, so that tests can put faults
// in its place. Each wrapper is one call with the same arguments and result.
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace Avemo::Posix {

class SocketApi {
public:
    virtual ~SocketApi() = default;

    virtual int connect(int fd, const sockaddr* address, socklen_t length);
    virtual int socket(int domain, int type, int protocol);
    virtual int setsockopt(int fd, int level, int option, const void* value, socklen_t length);
    virtual int getsockopt(int fd, int level, int option, void* value, socklen_t* length);
    virtual int close(int fd);
    virtual int fcntl(int fd, int command, int argument);
    virtual ssize_t recv(int fd, void* buffer, size_t length, int flags);
    virtual ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from, socklen_t* fromLength);
    virtual ssize_t send(int fd, const void* buffer, size_t length, int flags);
    virtual ssize_t sendto(int fd, const void* buffer, size_t length, int flags, const sockaddr* to,
                           socklen_t toLength);
    virtual int getsockname(int fd, sockaddr* address, socklen_t* length);
    virtual int getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                            char* service, socklen_t serviceLength, int flags);
    virtual ssize_t recvmsg(int fd, msghdr* message, int flags);
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMillis);
    // Forwards its one extra argument, a pointer, to the form below.
    virtual int ioctl(int fd, unsigned long request, ...);
    virtual int ioctl(int fd, unsigned long request, void* argument);
    virtual int shutdown(int fd, int how);
    virtual int getifaddrs(ifaddrs** list);
    virtual void freeifaddrs(ifaddrs* list);
};

} // namespace Avemo::Posix
