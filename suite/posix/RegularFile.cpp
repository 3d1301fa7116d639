#include "suite/posix/RegularFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Avemo::Posix {

namespace {

// Why a file of this mode is not read; empty for a regular file.
std::string kindProblem(mode_t mode)
{
    if (S_ISREG(mode))
        return {};
    const char* kind = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "of an unknown kind";
    return std::string("is not a regular file (") + kind + ")";
}

RegularFile systemFailure(int error)
{
    RegularFile file;
    file.error = error;
    file.problem = std::string("cannot be read: ") + std::strerror(error);
    return file;
}

} // namespace

RegularFile openRegularFile(const std::string& path)
{
    // Judged before the open() too: opening a device can act on it (a tape
    // rewinds, a watchdog arms), and a socket cannot be opened at all.
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return systemFailure(errno);
    if (std::string problem = kindProblem(status.st_mode); !problem.empty())
        return RegularFile{-1, 0, std::move(problem)};

    // The name may have been given to something else since: O_NONBLOCK keeps
    // a FIFO from holding the open(), and fstat() judges what was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return systemFailure(errno);
    std::string problem;
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return systemFailure(error);
    }
    problem = kindProblem(status.st_mode);
    if (!problem.empty()) {
        ::close(fd);
        return RegularFile{-1, 0, std::move(problem)};
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return RegularFile{fd, 0, {}};
}

FileText readRegularFile(const std::string& path, size_t limit)
{
    RegularFile file = openRegularFile(path);
    if (file.descriptor < 0)
        return FileText{{}, file.error, std::move(file.problem)};

    FileText result;
    std::string& text = result.text;
    // One byte past the limit tells a file of exactly the limit from a bigger one.
    const size_t wanted = limit + 1;
    size_t used = 0;
    for (;;) {
        if (used == text.size())
            text.resize(std::min(wanted, std::max<size_t>(text.size() * 2, 4096)));
        const ssize_t n = ::read(file.descriptor, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.error = errno;
            result.problem = std::string("cannot be read: ") + std::strerror(result.error);
            break;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (used > limit) {
            result.problem = "is larger than the limit of " + std::to_string(limit) + " bytes";
            break;
        }
    }
    ::close(file.descriptor);
    if (!result.problem.empty())
        used = 0;
    text.resize(used);
    text.shrink_to_fit();
    return result;
}

} // namespace Avemo::Posix
