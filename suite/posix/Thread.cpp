/*
 * Starts the thread at construction with default attributes and records whether it started. join
 * waits for the result once; the destructor detaches a thread that was never joined, both under
 * the thread's own lock.
 */
#include "suite/posix/Thread.h"

#include "suite/ScopedLock.h"
#include "suite/posix/Lock.h"

#include <boost/make_shared.hpp>
#include <cstdio>

namespace Avemo::Posix {

Thread::Thread(ThreadEntry entry, void* argument) : m_lock(boost::make_shared<Lock>())
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    m_started = pthread_create(&m_thread, &attr, entry, argument) == 0;
    pthread_attr_destroy(&attr);
    m_joinable = m_started;
}

Thread::~Thread()
{
    ScopedLock guard(m_lock);
    if (!guard.locked())
        std::fputs("Failed to get lock.\n", stderr);
    if (m_joinable)
        pthread_detach(m_thread);
}

void* Thread::join()
{
    ScopedLock guard(m_lock);
    if (!guard.locked())
        std::fputs("Failed to get lock.\n", stderr);
    if (!m_joinable)
        return nullptr;
    void* result = nullptr;
    // A failed join leaves the thread joinable, so the destructor still detaches it.
    if (pthread_join(m_thread, &result) != 0)
        return nullptr;
    m_joinable = false;
    return result;
}

} // namespace Avemo::Posix
