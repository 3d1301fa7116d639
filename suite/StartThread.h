#pragma once
#include "suite/Threading.h"

namespace Avemo {

// Starts a runnable on a new thread. The thread shares ownership of the
// runnable until run() returns. Returns an empty pointer when no thread could
// be started; the runnable then never runs and nothing is leaked.
boost::shared_ptr<IThread> startThread(IThreadFactory& factory, const boost::shared_ptr<Runnable>& runnable);

void* runnableThreadEntry(void* argument);

} // namespace Avemo
