// Ctrl-Z, then fg: the real kestrun is stopped (SIGSTOP) for a second in the
// middle of its download while its workers wait on their sockets, then
// continued. Its transfers must go on over the same connections: a read
// that the stop interrupted is no failure.
#include "e2e/World.h"

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace E2e;

// The process named command among the descendants of root, or -1.
pid_t findDescendant(pid_t root, const std::string& command)
{
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> commands;
    DIR* proc = opendir("/proc");
    if (!proc)
        return -1;
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[pid] = parent;
        commands[pid] = text.substr(open + 1, close - open - 1);
    }
    closedir(proc);
    for (const auto& [pid, name] : commands) {
        if (name != command)
            continue;
        for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0)
            if (up == root)
                return pid;
    }
    return -1;
}

TEST_F(NamespacedRun, StoppedAndContinuedMidDownloadKeepsItsConnections)
{
    // Two connections paced to 40 Mbit/s each: the workers spend their time
    // waiting in their reads, where the stop finds them.
    const Scenario s{"", 200, document(serverList(1)), "", {"--rate-mbit 40"}, {"-s", "11", "-f", "jsonl", "-v"},
                     Ca::Trusted, 0, {}, {}};
    Outcome o;
    TestSupport::ChildProcess run(prepareScenario(s, o), true);
    std::string line;
    ASSERT_TRUE(run.waitForLine(R"({"type":"download")", line, 60000)) << run.output();
    const pid_t kestrun = findDescendant(run.pid(), "kestrun");
    ASSERT_GT(kestrun, 0);
    ASSERT_EQ(kill(kestrun, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(kill(kestrun, SIGCONT), 0);

    ASSERT_TRUE(run.readToEnd(60000)) << run.output();
    const int status = run.wait(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << run.output();

    // Both figures.
    const std::string result = run.output().substr(run.output().find(R"({"type":"result")"));
    const boost::json::object r = boost::json::parse(result.substr(0, result.find('\n'))).as_object();
    EXPECT_GT(r.at("download").at("bandwidth").to_number<double>(), 0.0);
    EXPECT_GT(r.at("upload").at("bandwidth").to_number<double>(), 0.0);

    // No read reported a failure (a lost connection is replaced quietly, so
    // the log and the server are where a fault shows) ...
    EXPECT_EQ(run.output().find("Interrupted system call"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("Receive error"), std::string::npos) << run.output();
    // ... and the server saw the download's two connections and no third.
    int downloadConnections = 0;
    for (const auto& connection : o.connections(8081))
        downloadConnections += connection.at("commands").as_object().contains("DOWNLOAD");
    EXPECT_EQ(downloadConnections, 2);
}

} // namespace
