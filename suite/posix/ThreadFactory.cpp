/*
 * Makes the POSIX lock, semaphore and thread objects behind the factory interface, each in shared
 * ownership.
 */
#include "suite/posix/ThreadFactory.h"

#include "suite/posix/Lock.h"
#include "suite/posix/Semaphore.h"
#include "suite/posix/Thread.h"

#include <boost/make_shared.hpp>

namespace Avemo::Posix {

boost::shared_ptr<ILock> ThreadFactory::createLock() { return boost::make_shared<Lock>(); }

boost::shared_ptr<IThread> ThreadFactory::createThread(ThreadEntry entry, void* argument)
{
    auto thread = boost::make_shared<Thread>(entry, argument);
    // When pthread_create refused, the caller gets an empty pointer, not a thread that never
    // started.
    if (!thread->started())
        return {};
    return thread;
}

boost::shared_ptr<ISemaphore> ThreadFactory::createSemaphore(int initialCount)
{
    return boost::make_shared<Semaphore>(initialCount);
}

} // namespace Avemo::Posix
