/*
 * Creates a network namespace by unsharing on a short-lived thread and keeps an O_CLOEXEC
 * descriptor to it. That descriptor holds the namespace, names it for nsenter through
 * /proc/PID/fd, and lets setns move a calling thread in. The destructor's close drops this
 * object's hold.
 */
#include "common/NetworkNamespace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace TestSupport {

NetworkNamespace::NetworkNamespace()
{
    // Made on a thread of its own, so that no thread of the caller changes
    // namespace.
    int error = 0;
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        // thread-self names the helper thread's own namespace, which unshare has just replaced;
        // the process's main thread stays where it was.
        m_fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_fd < 0)
            error = errno;
    }).join();
    // join() has finished the thread, so error is settled here; m_fd still -1 makes made() false.
    if (m_fd < 0)
        m_why = std::string("cannot make a network namespace: ") + std::strerror(error);
}

NetworkNamespace::~NetworkNamespace()
{
    if (m_fd >= 0)
        close(m_fd);
}

std::string NetworkNamespace::path() const
{
    // Resolves only while m_fd is open in this process.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(m_fd);
}

std::vector<std::string> NetworkNamespace::in(const std::vector<std::string>& argv) const
{
    std::vector<std::string> command = {"nsenter", "--net=" + path(), "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

bool NetworkNamespace::enter() const { return m_fd >= 0 && setns(m_fd, CLONE_NEWNET) == 0; }

} // namespace TestSupport
