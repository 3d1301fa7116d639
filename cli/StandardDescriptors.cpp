#include "cli/StandardDescriptors.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Avemo::CLI {

void holdStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held < 0)
            held = ::open("/", O_RDONLY | O_DIRECTORY);
        if (held < 0 || held == fd)
            continue;
        // Lower descriptors are open by now, so open gives fd itself; should
        // another thread have raced for it, move the new one into place.
        ::dup2(held, fd);
        ::close(held);
    }
}

} // namespace Avemo::CLI
