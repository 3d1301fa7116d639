/*
 * Appends each JSON object as one newline-terminated line to a file opened with O_APPEND, holding
 * one mutex across open and write so lines from different threads never interleave; the destructor
 * closes the descriptor.
 */
#include "testserver/EventLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Avemo::TestServer {

EventLog::~EventLog()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string EventLog::open(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        return "cannot open log " + path + ": " + std::strerror(errno);
    }
    return {};
}

void EventLog::write(const std::string& jsonObject)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0) {
        return;
    }
    const std::string line = jsonObject + "\n";
    size_t done = 0;
    // Loops because write may take fewer bytes than asked; EINTR retries, while an error or a
    // zero-byte write drops the rest of the line silently.
    while (done < line.size()) {
        const ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace Avemo::TestServer
