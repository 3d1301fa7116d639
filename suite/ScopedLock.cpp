/*
 * Takes the lock on construction and releases it on destruction; a null lock only logs a warning,
 * and locked() reports what lock() returned.
 */
#include "suite/ScopedLock.h"

#include "suite/Logger.h"

namespace Avemo {

ScopedLock::ScopedLock(boost::shared_ptr<ILock> lock) : m_lock(std::move(lock)), m_locked(false)
{
    if (m_lock)
        m_locked = m_lock->lock();
    else
        AVEMO_LOG(LogWarning, "Attempting to lock a non-initialized lock.");
}

ScopedLock::~ScopedLock()
{
    if (m_lock)
        m_lock->unlock();
    else
        AVEMO_LOG(LogWarning, "Attempting to unlock a non-initalized lock.");
}

} // namespace Avemo
