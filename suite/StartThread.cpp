/*
 * Runs a Runnable on a factory-made thread. A heap-held shared_ptr keeps it alive until the new
 * thread takes its own reference.
 */
#include "suite/StartThread.h"

namespace Avemo {

void* runnableThreadEntry(void* argument)
{
    auto* heapCopy = static_cast<boost::shared_ptr<Runnable>*>(argument);
    boost::shared_ptr<Runnable> runnable = std::move(*heapCopy);
    delete heapCopy;
    runnable->run();
    return nullptr;
}

boost::shared_ptr<IThread> startThread(IThreadFactory& factory, const boost::shared_ptr<Runnable>& runnable)
{
    auto* heapCopy = new boost::shared_ptr<Runnable>(runnable);
    boost::shared_ptr<IThread> thread = factory.createThread(&runnableThreadEntry, heapCopy);
    // The entry never runs, so the copy is freed here.
    if (!thread)
        delete heapCopy;
    return thread;
}

} // namespace Avemo
