/*
 * The POSIX thread factory; its createThread gives an empty pointer when the thread cannot start.
 */
#pragma once
#include "suite/Threading.h"

namespace Avemo::Posix {

class ThreadFactory : public IThreadFactory {
public:
    boost::shared_ptr<ILock> createLock() override;
    boost::shared_ptr<IThread> createThread(ThreadEntry entry, void* argument) override;
    boost::shared_ptr<ISemaphore> createSemaphore(int initialCount) override;
};

} // namespace Avemo::Posix
