/*
 * Wraps a pthread mutex made recursive, so the owning thread may lock it again. Each method
 * reports true only when its pthread call returned zero.
 */
#include "suite/posix/Lock.h"

namespace Avemo::Posix {

Lock::Lock()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

Lock::~Lock() { pthread_mutex_destroy(&m_mutex); }

bool Lock::lock() { return pthread_mutex_lock(&m_mutex) == 0; }
bool Lock::unlock() { return pthread_mutex_unlock(&m_mutex) == 0; }
bool Lock::tryLock() { return pthread_mutex_trylock(&m_mutex) == 0; }

} // namespace Avemo::Posix
