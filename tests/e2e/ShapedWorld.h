#pragma once
// The private world of an end-to-end run over a link whose figures the
// kernel sets: a tbf-shaped veth pair between two fresh network namespaces
// (common/ShapedLink.h). The server's side holds the reference test servers
// (ports 8081 and up, named ts-one, ts-two... .kestrun.example), the HTTPS
// configuration service and an iperf3 server; the real kestrun binary and
// iperf3's client run on the client's side, where a private /etc/hosts
// leads every service name across the link. Nothing else is reachable.
// On request an independent web server (plain_http_peer.py) serves port
// 80 of the server's side for the HTTP test, with "latency.txt" and an
// 8 MB "random4000x4000.jpg" under /kestrun/, and logs the kernel's
// counts of each of its connections.
//
// Needs root (namespaces, tc, mounts); ready() says whether the world
// stands and why() what failed, so that a test can skip.
#include "common/ChildProcess.h"
#include "common/ShapedLink.h"

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace E2e {

class ShapedWorld {
public:
    // One test server per entry of serverFlags (its extra flags), and the
    // configuration service answering with `document` (over plain HTTP on
    // port 80 as well, unless a test server serves HTTP there).
    // peerAnswers: the web server's answers by path (its --answers), if any.
    ShapedWorld(const TestSupport::ShapedLink::Shape& shape, const std::vector<std::vector<std::string>>& serverFlags,
                const std::string& document, bool plainHttpPeer = false, const std::string& peerAnswers = "");
    ~ShapedWorld();
    ShapedWorld(const ShapedWorld&) = delete;
    ShapedWorld& operator=(const ShapedWorld&) = delete;

    bool ready() const { return m_why.empty(); }
    const std::string& why() const { return m_why; }

    // kestrun with these arguments (and the test CA) on the client's side.
    TestSupport::RunResult kestrun(const std::vector<std::string>& args, int timeoutMillis = 90000) const;
    // The same, left running: its output and standard error are read through
    // the child (kestrun itself is a descendant of the child's process).
    std::unique_ptr<TestSupport::ChildProcess> startKestrun(const std::vector<std::string>& args) const;
    // The "result" event of a run with -f json; an empty object when none.
    static boost::json::object result(const TestSupport::RunResult& run);

    // iperf3 over the link with that many streams: the receiver's bits per
    // second, or 0 when it did not run.
    double iperf3(bool download, int streams, int seconds) const;

    // argv run on the server's side (a tool reading that side's kernel).
    TestSupport::RunResult onServerSide(const std::vector<std::string>& argv, int timeoutMillis) const;

    // The records of a test server's log (port 8081 is the first).
    std::vector<boost::json::object> serverLog(int port) const;
    // The web server's record of each connection that has ended (the
    // kernel's counts, see plain_http_peer.py --tcp-log); each of its
    // records is written once the connection's end reaches it, so this
    // waits until none came for a while.
    std::vector<boost::json::object> peerConnections() const;

private:
    // The command line of kestrun with args; chdir: it starts in the
    // world's working folder by itself.
    std::vector<std::string> kestrunArgv(const std::vector<std::string>& args, bool chdir) const;
    bool startOnServerSide(const std::vector<std::string>& argv, const std::string& readyLine);

    std::unique_ptr<TestSupport::ShapedLink> m_link;
    std::vector<std::unique_ptr<TestSupport::ChildProcess>> m_services;
    std::string m_dir;
    std::string m_why;
};

// Bits per second of a transfer figure (bytes per second) of a result.
double bitsPerSecond(const boost::json::object& result, const char* direction);

} // namespace E2e
