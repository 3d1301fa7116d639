#include "common/ShapedLink.h"

#include "common/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace TestSupport {

namespace {

constexpr int CommandTimeoutMillis = 10000;
const char* const DeviceName[2] = {"kls", "klc"};

// A new network namespace, held by the returned descriptor; -1 and errno
// set when none can be made. Made on a thread of its own, so that no thread
// of the caller changes namespace.
int newNetworkNamespace(int& error)
{
    int fd = -1;
    error = 0;
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            error = errno;
    }).join();
    return fd;
}

} // namespace

ShapedLink::ShapedLink(const Shape& shape)
{
    for (int side : {Server, Client}) {
        int error = 0;
        m_namespace[side] = newNetworkNamespace(error);
        if (m_namespace[side] < 0) {
            m_why = std::string("cannot make a network namespace: ") + std::strerror(error);
            return;
        }
    }
    const std::string clientNamespace = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(m_namespace[Client]);
    if (!run(Server, {"ip", "link", "add", DeviceName[Server], "type", "veth", "peer", "name", DeviceName[Client],
                      "netns", clientNamespace}))
        return;
    for (Side side : {Server, Client}) {
        const std::string device = DeviceName[side];
        const bool done =
            run(side, {"ip", "link", "set", "lo", "up"}) &&
            run(side, {"ip", "addr", "add", address(side) + "/30", "dev", device}) &&
            run(side, {"ip", "link", "set", device, "up"}) &&
            run(side, {"tc", "qdisc", "replace", "dev", device, "root", "tbf", "rate", shape.rate, "burst",
                       shape.burst, "latency", shape.latency}) &&
            (shape.congestionControl.empty() ||
             run(side, {"sysctl", "-q", "-w", "net.ipv4.tcp_congestion_control=" + shape.congestionControl}));
        if (!done)
            return;
    }
}

ShapedLink::~ShapedLink()
{
    for (int& fd : m_namespace) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

std::vector<std::string> ShapedLink::in(Side side, const std::vector<std::string>& argv) const
{
    std::vector<std::string> command = {
        "nsenter", "--net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(m_namespace[side]), "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

bool ShapedLink::enter(Side side) const { return m_namespace[side] >= 0 && setns(m_namespace[side], CLONE_NEWNET) == 0; }

bool ShapedLink::run(Side side, const std::vector<std::string>& argv)
{
    const RunResult result = runProgram(in(side, argv), CommandTimeoutMillis);
    if (result.exitStatus == 0)
        return true;
    std::string command;
    for (const std::string& word : argv)
        command += (command.empty() ? "" : " ") + word;
    m_why = "'" + command + "' failed (" + std::to_string(result.exitStatus) + "): " + result.err;
    return false;
}

} // namespace TestSupport
