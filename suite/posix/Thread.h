#pragma once
#include "suite/Threading.h"

#include <pthread.h>

namespace Avemo::Posix {

// A POSIX thread. Dropping the handle of a thread that was not joined
// detaches it; join and detach are serialised by the thread's own lock.
class Thread : public IThread {
public:
    Thread(ThreadEntry entry, void* argument);
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void* join() override;
    bool started() const { return m_started; }

private:
    pthread_t m_thread{};
    boost::shared_ptr<ILock> m_lock;
    bool m_joinable = false;
    bool m_started = false;
};

} // namespace Avemo::Posix
