/*
 * Builds a veth link between two fresh namespaces by running ip, tc and sysctl through nsenter,
 * one side at a time. The first failing command stops construction, and run() stores its words in
 * m_why, which ready() tests. in() and enter() just forward to the side's NetworkNamespace.
 */
#include "common/ShapedLink.h"

#include "common/ChildProcess.h"

namespace TestSupport {

namespace {

constexpr int CommandTimeoutMillis = 10000;
// Indexed by Side: Server 0 takes the first name, Client 1 the second.
const char* const DeviceName[2] = {"kls", "klc"};

} // namespace

ShapedLink::ShapedLink(const Shape& shape)
{
    // A namespace that could not be made passes its own reason on, and no command is run.
    for (const NetworkNamespace& side : m_namespace)
        if (!side.made()) {
            m_why = side.why();
            return;
        }
    const std::string clientNamespace = m_namespace[Client].path();
    // Created inside the server namespace; "netns" with the client namespace's /proc path moves
    // the peer end straight there.
    if (!run(Server, {"ip", "link", "add", DeviceName[Server], "type", "veth", "peer", "name", DeviceName[Client],
                      "netns", clientNamespace}))
        return;
    for (Side side : {Server, Client}) {
        const std::string device = DeviceName[side];
        // The && chain stops at the first failing command. The /30 puts .1 and .2 in one subnet
        // with no other host address.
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
    // Set after both sides are up, and only in the client's namespace.
    for (const std::string& setting : shape.clientSysctls)
        if (!run(Client, {"sysctl", "-q", "-w", setting}))
            return;
}

std::vector<std::string> ShapedLink::in(Side side, const std::vector<std::string>& argv) const
{
    return m_namespace[side].in(argv);
}

bool ShapedLink::enter(Side side) const { return m_namespace[side].enter(); }

bool ShapedLink::run(Side side, const std::vector<std::string>& argv)
{
    // A timeout or any nonzero status counts as failure.
    const RunResult result = runProgram(in(side, argv), CommandTimeoutMillis);
    if (result.exitStatus == 0)
        return true;
    std::string command;
    for (const std::string& word : argv)
        command += (command.empty() ? "" : " ") + word;
    // argv is named without the nsenter prefix, for example "'ip link set lo up' failed (1): "
    // followed by the command's stderr.
    m_why = "'" + command + "' failed (" + std::to_string(result.exitStatus) + "): " + result.err;
    return false;
}

} // namespace TestSupport
