#pragma once
#include "suite/Threading.h"

#include <semaphore.h>

namespace Avemo::Posix {

// An unnamed, process-private counting semaphore. When it could not be
// initialised, every operation fails (-1) rather than pretending to succeed.
class Semaphore : public ISemaphore {
public:
    explicit Semaphore(int initialCount);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    int wait() override;
    int post() override;
    int value() override;
    int timedWait(long long timeoutMicros) override;

private:
    sem_t* m_sem;
};

} // namespace Avemo::Posix
