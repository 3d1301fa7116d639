/*
 * Declares the POSIX ILock. Copying is deleted because an initialised pthread_mutex_t must not be
 * copied.
 */
#pragma once
#include "suite/Threading.h"

#include <pthread.h>

namespace Avemo::Posix {

// A recursive pthread mutex.
class Lock : public ILock {
public:
    Lock();
    ~Lock() override;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool lock() override;
    bool unlock() override;
    bool tryLock() override;

private:
    pthread_mutex_t m_mutex;
};

} // namespace Avemo::Posix
