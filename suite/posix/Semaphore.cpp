#include "suite/posix/Semaphore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
    if (timeoutMicros < 0)
        timeoutMicros = 0;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMicros / 1000000);
    deadline.tv_nsec += static_cast<long>(timeoutMicros % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    int rc;
    do
        rc = sem_clockwait(m_sem, CLOCK_MONOTONIC, &deadline);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

} // namespace Avemo::Posix
