// Files the real binary reads from disk, given names that stand for no file
// of data: a FIFO nobody writes to, a link to one, a directory, a socket, a
// device that never ends. Each is refused at once with its name and kind,
// where a blocking open() would hold the run for ever (the local
// configuration) or until the request's time-out, without the name (the CA
// bundle); the run then ends as it does for a file that is missing.
#include "e2e/World.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace E2e;

struct Kind {
    std::string name;
    std::string problem; // what follows the file's name in the message
};

std::ostream& operator<<(std::ostream& os, const Kind& k) { return os << k.name; }

const Kind Kinds[] = {
    {"Fifo", "is not a regular file (a FIFO)"},
    {"LinkToFifo", "is not a regular file (a FIFO)"},
    {"Directory", "is not a regular file (a directory)"},
    {"Socket", "is not a regular file (a socket)"},
    {"LinkToDevZero", "is not a regular file (a character device)"},
    {"Missing", "cannot be read: No such file or directory"},
};

// Puts something of the kind at path; dir holds what a link points to.
void make(const Kind& kind, const std::string& path, const std::string& dir)
{
    if (kind.name == "Fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    } else if (kind.name == "LinkToFifo") {
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
        std::filesystem::create_symlink(dir + "/fifo", path);
    } else if (kind.name == "Directory") {
        std::filesystem::create_directory(path);
    } else if (kind.name == "Socket") {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(s);
    } else if (kind.name == "LinkToDevZero") {
        std::filesystem::create_symlink("/dev/zero", path);
    }
}

class FileKind : public NamespacedRun, public ::testing::WithParamInterface<Kind> {};

Outcome run(const Scenario& s, const std::function<void(std::vector<std::string>&, const std::string&)>& arrange)
{
    Outcome o;
    std::vector<std::string> argv = prepareScenario(s, o);
    arrange(argv, o.dir);
    // Well short of the 30 s a request waits: the refusal must come at once.
    o.run = TestSupport::runProgram(argv, 25000);
    o.err = withoutTimestamps(o.run.err);
    return o;
}

// The configuration service fails, so the run falls back to settings.json
// in its working folder.
TEST_P(FileKind, LocalConfigurationIsRefusedByName)
{
    const Kind& kind = GetParam();
    const Scenario s{"", 500, "", "", {}, {"-s", "11"}, Ca::Trusted, 2, {}, {}};
    const Outcome o = run(s, [&](std::vector<std::string>&, const std::string& dir) {
        make(kind, dir + "/work/settings.json", dir);
    });
    ASSERT_FALSE(o.run.timedOut) << "still reading settings.json";
    EXPECT_EQ(o.run.exitStatus, 2) << o.err;
    EXPECT_NE(o.err.find("[error] Configuration - settings.json " + kind.problem + "\n"), std::string::npos) << o.err;
}

// The configuration service answers well; the CA bundle named on the command
// line is what cannot be read.
TEST_P(FileKind, CaCertificateIsRefusedByName)
{
    const Kind& kind = GetParam();
    const Scenario s{"", 200, document(serverList(1)), "", {}, {"-s", "11"}, Ca::Trusted, 2, {}, {}};
    std::string ca;
    const Outcome o = run(s, [&](std::vector<std::string>& argv, const std::string& dir) {
        ca = dir + "/ca.pem";
        make(kind, ca, dir);
        argv.back() = "--ca-certificate=" + ca; // in place of the world's own
    });
    ASSERT_FALSE(o.run.timedOut);
    EXPECT_EQ(o.run.exitStatus, 2) << o.err;
    const std::string line = "[error] Configuration - Problem with the SSL CA cert (path? access rights?): " + ca +
                             " " + kind.problem + " (UnknownException)\n";
    EXPECT_NE(o.err.find(line), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Timeout"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(FilesRead, FileKind, ::testing::ValuesIn(Kinds),
                         [](const auto& info) { return info.param.name; });

} // namespace
