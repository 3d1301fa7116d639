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

} // namespace Avemo::Http
