#pragma once
#include "cli/http/HttpRequestOptions.h"
#include "suite/http/HttpClient.h"

namespace Avemo::Http {

class CurlRequestFactory : public IFactory {
public:
    explicit CurlRequestFactory(const HttpRequestOptions* options) : m_options(options) {}
    // Never empty: a request that could not be prepared reports !isValid().
    boost::shared_ptr<IRequest> createRequest(const boost::shared_ptr<IEventHandler>& handler,
                                              int64_t timeoutMillis) override;

private:
    const HttpRequestOptions* m_options;
};

} // namespace Avemo::Http
