#include "cli/http/EventHandler.h"

#include "suite/ScopedLock.h"
#include "suite/posix/ThreadFactory.h"

namespace Avemo::Http {

EventHandler::EventHandler()
{
    Avemo::Posix::ThreadFactory threads;
    m_semaphore = threads.createSemaphore(0);
    m_lock = threads.createLock();
}

void EventHandler::onComplete(const std::string&, const boost::shared_ptr<IResponse>& response)
{
    {
        Avemo::ScopedLock guard(m_lock);
        m_response = response;
    }
    m_semaphore->post();
}

boost::shared_ptr<IResponse> EventHandler::waitForResponse()
{
    m_semaphore->wait();
    Avemo::ScopedLock guard(m_lock);
    return m_response;
}

boost::shared_ptr<IResponse> EventHandler::waitForResponse(int64_t timeoutMillis)
{
    if (m_semaphore->timedWait(timeoutMillis * 1000) != 0)
        return {};
    Avemo::ScopedLock guard(m_lock);
    return m_response;
}

} // namespace Avemo::Http
