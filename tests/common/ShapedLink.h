#pragma once
// A link of the test's own whose figures the kernel sets: two fresh network
// namespaces joined by a veth pair, both ends shaped by tbf, optionally with
// their own TCP congestion control. The server side is 10.213.0.1, the
// client side 10.213.0.2; nothing else exists in either namespace but
// loopback, so no packet can leave them.
//
// The namespaces are the test's own (NetworkNamespace): when the object
// goes, they and their veth pair vanish as soon as no process is left
// inside.
//
// Needs CAP_SYS_ADMIN and CAP_NET_ADMIN (root here and in CI); without them
// ready() is false and why() says what failed, so that a test can skip.
#include "common/NetworkNamespace.h"

#include <string>
#include <vector>

namespace TestSupport {

class ShapedLink {
public:
    enum Side { Server = 0, Client = 1 };

    struct Shape {
        std::string rate = "100mbit";
        std::string burst = "64kb";
        std::string latency = "50ms"; // the queue tbf keeps, in time at the rate
        std::string congestionControl; // empty: the kernel's default
        // "key=value" settings of the client's side (sysctl -w), such as
        // the large send buffers of a tuned host.
        std::vector<std::string> clientSysctls;
    };

    explicit ShapedLink(const Shape& shape);
    ShapedLink(const ShapedLink&) = delete;
    ShapedLink& operator=(const ShapedLink&) = delete;

    bool ready() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }

    static std::string address(Side side) { return side == Server ? "10.213.0.1" : "10.213.0.2"; }
    // argv run inside the side's namespace.
    std::vector<std::string> in(Side side, const std::vector<std::string>& argv) const;
    // Moves the calling thread into the side's namespace; false when it cannot.
    bool enter(Side side) const;

private:
    // Runs argv inside the side's namespace; on failure notes why.
    bool run(Side side, const std::vector<std::string>& argv);

    NetworkNamespace m_namespace[2];
    std::string m_why;
};

} // namespace TestSupport
