/*
 * Passes a response from the transfer thread to a waiting caller. onComplete stores it under the
 * lock and posts the semaphore; a wait consumes one post and then reads the stored response.
 */
#include "cli/http/EventHandler.h"

#include "cli/http/CurlHttpResponse.h"
#include "suite/ScopedLock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/make_shared.hpp>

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
    // Converts milliseconds by multiplying by 1000, so a 25000 ms bound is passed as 25,000,000. A
    // nonzero result means nothing arrived in time.
    if (m_semaphore->timedWait(timeoutMillis * 1000) != 0)
        return {};
    Avemo::ScopedLock guard(m_lock);
    return m_response;
}

boost::shared_ptr<IResponse> executeAndWait(IRequest& request, EventHandler& handler, int64_t timeoutMillis)
{
    request.execute();
    // With a 10000 ms request time-out, the wait lasts up to 25000 ms.
    boost::shared_ptr<IResponse> response = handler.waitForResponse(2 * timeoutMillis + 5000);
    if (!response)
        response = boost::make_shared<CurlHttpResponse>(CURLE_OPERATION_TIMEDOUT, 0L);
    return response;
}

} // namespace Avemo::Http
