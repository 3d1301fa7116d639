#pragma once
// A link of the test's own with a round trip and nothing else: two fresh
// network namespaces joined by kestrun-delay-line (tests/tools/DelayLine.cpp),
// which holds every packet the same time each way and forwards it unchanged
// (the kernel here has no netem). The near side is 10.214.0.1, the far side
// 10.214.0.2; nothing else exists in either namespace but loopback, so no
// packet can leave them. Programs run on a side through in(); a thread can
// move itself to a side with enter().
//
// Needs root (namespaces, TUN devices); without it ready() is false and
// why() says what failed, so that a test can skip.
#include "common/ChildProcess.h"
#include "common/NetworkNamespace.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

class DelayLine {
public:
    enum Side { Near = 0, Far = 1 };

    // What the line moved, from its counts line.
    struct Counts {
        bool read = false; // false when the line gave no counts
        uint64_t packets[2] = {0, 0}; // near to far, far to near
        uint64_t bytes[2] = {0, 0};
        uint64_t dropped = 0;
        uint64_t late = 0; // went out more than 1 ms after their time
    };

    explicit DelayLine(int delayMillis);
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    bool ready() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }

    static std::string address(Side side) { return side == Near ? "10.214.0.1" : "10.214.0.2"; }
    std::vector<std::string> in(Side side, const std::vector<std::string>& argv) const;
    bool enter(Side side) const;

    // Ends the line and returns its counts.
    Counts stop();

private:
    NetworkNamespace m_namespace[2];
    std::unique_ptr<ChildProcess> m_line;
    std::string m_why;
};

} // namespace TestSupport
