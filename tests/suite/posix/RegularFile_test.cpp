// The one way the program opens a file it reads: every kind of name that is
// no regular file is refused at once with its kind, a FIFO without a writer
// included, and a regular one is read whole up to its limit.
#include "suite/posix/RegularFile.h"

#include "common/TestCertificates.h"
#include "common/Within.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Avemo::Posix::FileText;
using Avemo::Posix::openRegularFile;
using Avemo::Posix::readRegularFile;

// An empty result means the read had not returned after five seconds, which the refusal test
// reports as a hang, as with a FIFO that has no writer. The lambda captures path and limit by
// value so it holds its own copies.
std::optional<FileText> readWithin(const std::string& path, size_t limit)
{
    return TestSupport::within(std::chrono::seconds(5), [path, limit] { return readRegularFile(path, limit); });
}

class RegularFileTest : public ::testing::Test {
protected:
    // A fresh directory per test. The assertion matters because an empty name would turn every
    // path() into "/name" at the filesystem root.
    void SetUp() override
    {
        m_dir = TestSupport::makeTempDir("regular-file");
        ASSERT_FALSE(m_dir.empty());
    }
    // remove_all does not follow symlinks, so the links to /dev/zero and the FIFO remove only the
    // links themselves.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string path(const char* name) const { return m_dir + "/" + name; }
    // The temporary stream is flushed and closed at the end of its full expression, so the file is
    // complete before its path is returned.
    std::string write(const char* name, const std::string& text) const
    {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    std::string m_dir;
};

TEST_F(RegularFileTest, RefusesEveryOtherKindAtOnceNamingIt)
{
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(path("fifo"), path("link-to-fifo"));
    std::filesystem::create_directory(path("dir"));
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path("socket");
    // sun_path needs room for the terminating NUL; the zero-initialised address already holds it
    // after the copy.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Reached through a link, the kind reported is still that of the target, a character device.
    std::filesystem::create_symlink("/dev/zero", path("link-to-zero"));

    const struct {
        std::string path;
        std::string problem;
    } cases[] = {
        {path("fifo"), "is not a regular file (a FIFO)"},
        {path("link-to-fifo"), "is not a regular file (a FIFO)"},
        {path("dir"), "is not a regular file (a directory)"},
        {path("socket"), "is not a regular file (a socket)"},
        {"/dev/zero", "is not a regular file (a character device)"},
        {"/dev/null", "is not a regular file (a character device)"},
        {path("link-to-zero"), "is not a regular file (a character device)"},
        {path("missing"), "cannot be read: No such file or directory"},
        {path("missing/below"), "cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<FileText> file = readWithin(c.path, 1000);
        ASSERT_TRUE(file) << "still waiting after five seconds";
        EXPECT_EQ(file->problem, c.problem);
        EXPECT_EQ(file->text, "");
        EXPECT_EQ(openRegularFile(c.path).descriptor, -1);
    }
    close(listener);
}

TEST_F(RegularFileTest, ReadsARegularFileWholeUpToItsLimit)
{
    const std::string text(10000, 'x');
    write("file", text);
    std::filesystem::create_symlink(path("file"), path("link"));
    for (const char* name : {"file", "link"}) {
        SCOPED_TRACE(name);
        // The limit is inclusive: a 10000-byte file passes with a limit of 10000 and is refused
        // with 9999.
        const FileText whole = readRegularFile(path(name), text.size());
        EXPECT_EQ(whole.problem, "");
        EXPECT_EQ(whole.text, text);
        const FileText over = readRegularFile(path(name), text.size() - 1);
        EXPECT_EQ(over.problem, "is larger than the limit of 9999 bytes");
        EXPECT_EQ(over.text, "");
    }
    // An empty file with a limit of zero is no problem: zero is not larger than zero.
    EXPECT_EQ(readRegularFile(write("empty", ""), 0).problem, "");
    EXPECT_EQ(readRegularFile("/proc/self/stat", 1 << 20).problem, "") << "the kernel's files are regular";

    // What is handed out reads as an ordinary descriptor: blocking, closed on exec.
    const Avemo::Posix::RegularFile opened = openRegularFile(path("file"));
    ASSERT_GE(opened.descriptor, 0);
    EXPECT_EQ(fcntl(opened.descriptor, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(opened.descriptor, F_GETFD) & FD_CLOEXEC, 0);
    close(opened.descriptor);
}

// Root reads any file, so the refusal is seen by a child that gave root up.
TEST_F(RegularFileTest, AnUnreadableFileSaysWhy)
{
    const std::string file = write("secret", "{}");
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    // The directory stays searchable, so the child's failure comes from the file's own mode 0 and
    // not from the path.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeEnds[0]);
        // Group first: once the user id is given up, the process may no longer change its group.
        // Exit 2 tells the parent to skip the test.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const FileText read = readRegularFile(file, 100);
        // The child cannot report to gtest, so it passes the problem text and the errno, joined by
        // '|', back through the pipe.
        const std::string said = read.problem + "|" + std::to_string(read.error);
        (void)!::write(pipeEnds[1], said.data(), said.size());
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string said;
    char buffer[256];
    // EOF arrives only when the child exits, because the parent closed its own write end first.
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot give up root here";
    EXPECT_EQ(said, "cannot be read: Permission denied|" + std::to_string(EACCES));
}

} // namespace
