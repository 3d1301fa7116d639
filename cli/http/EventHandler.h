#pragma once
#include "suite/Threading.h"
#include "suite/http/HttpClient.h"

namespace Avemo::Http {

// Hands each completed response to a waiting caller. The semaphore counts,
// so one handler can serve several requests one after another.
class EventHandler : public IEventHandler {
public:
    EventHandler();
    void onComplete(const std::string& requestId, const boost::shared_ptr<IResponse>& response) override;
    boost::shared_ptr<IResponse> waitForResponse();
    // Empty when no response arrived within the bound.
    boost::shared_ptr<IResponse> waitForResponse(int64_t timeoutMillis);

private:
    boost::shared_ptr<Avemo::ISemaphore> m_semaphore;
    boost::shared_ptr<Avemo::ILock> m_lock;
    boost::shared_ptr<IResponse> m_response;
};

// Starts the request and waits for its response. The request's own time-out
// bounds the transfer; the wait allows twice that plus a margin for the
// thread hand-over and the CA bundle retry, and a response that never came
// is reported as a timed-out transfer.
boost::shared_ptr<IResponse> executeAndWait(IRequest& request, EventHandler& handler, int64_t timeoutMillis);

} // namespace Avemo::Http
