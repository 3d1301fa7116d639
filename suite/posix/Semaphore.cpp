#include "suite/posix/Semaphore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <ctime>

namespace Avemo::Posix {

Semaphore::Semaphore(int initialCount) : m_sem(new sem_t)
{
    if (initialCount < 0 || sem_init(m_sem, 0, static_cast<unsigned>(initialCount)) != 0) {
        int err = initialCount < 0 ? EINVAL : errno;
        std::fprintf(stderr, "Failed to open semaphore: %s\n", std::strerror(err));
        delete m_sem;
        m_sem = nullptr;
    }
}

Semaphore::~Semaphore()
{
    if (m_sem) {
        sem_destroy(m_sem);
        delete m_sem;
    }
}

int Semaphore::wait()
{
    if (!m_sem)
        return -1;
    int rc;
    do
        rc = sem_wait(m_sem);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int Semaphore::post()
{
    if (!m_sem)
        return -1;
    return sem_post(m_sem) == 0 ? 0 : -1;
}

int Semaphore::value()
{
    int v = 0;
    if (!m_sem || sem_getvalue(m_sem, &v) != 0)
        return 0;
    return v;
}

int Semaphore::timedWait(long long timeoutMicros)
{
    if (!m_sem)
        return -1;
    // The bound is kept on the monotonic clock. sem_timedwait takes a
    // wall-clock deadline, so it waits in slices of at most 100 ms and a
    // clock step can stretch or shorten one slice only. (sem_clockwait would
    // avoid the slices but is invisible to ThreadSanitizer.)
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Clamped to the clock's range: a very long wait must not overflow into
    // a deadline in the past (or undefined arithmetic).
    const auto room = std::chrono::duration_cast<std::chrono::microseconds>(Clock::time_point::max() - start);
    const Clock::time_point deadline =
        start + std::chrono::microseconds(std::min<long long>(timeoutMicros > 0 ? timeoutMicros : 0, room.count()));
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return sem_trywait(m_sem) == 0 ? 0 : -1;
        const long long slice = left < 100000 ? left : 100000;
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += static_cast<long>(slice) * 1000;
        while (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        if (sem_timedwait(m_sem, &until) == 0)
            return 0;
        if (errno != ETIMEDOUT && errno != EINTR)
            return -1;
    }
}

} // namespace Avemo::Posix
