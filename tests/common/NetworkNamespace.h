#pragma once
// A fresh network namespace of the test's own, held by a descriptor of this
// process alone: once the object is gone (a failed assertion included), or
// the process has died, it vanishes as soon as no process is left inside.
// Programs run in it through nsenter; a thread of this process can move
// itself into it, and the threads it then starts are born there.
//
// Needs CAP_SYS_ADMIN (root here and in CI); without it made() is false.
#include <string>
#include <vector>

namespace TestSupport {

class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool made() const { return m_fd >= 0; }
    // Why it could not be made.
    const std::string& why() const { return m_why; }
    // A path that names the namespace while this object lives.
    std::string path() const;
    // argv run inside the namespace.
    std::vector<std::string> in(const std::vector<std::string>& argv) const;
    // Moves the calling thread into the namespace; false when it cannot.
    bool enter() const;

private:
    int m_fd = -1;
    std::string m_why;
};

} // namespace TestSupport
